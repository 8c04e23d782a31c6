// The wire between the host and its camera worker: whole messages, 64-bit
// sizes, a descriptor beside a message, and nothing cut or misread.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "worker_protocol.h"

namespace oculatra::gphoto2 {
namespace {

struct Pair {
  Pair() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0) {
      host = posix::UniqueFd(ends[0]);
      worker = posix::UniqueFd(ends[1]);
    }
  }
  posix::UniqueFd host, worker;
};

TEST(WorkerWire, RequestsAndPartsArriveWholeWithTheirDescriptor) {
  Pair pair;
  Request request;
  request.kind = Kind::Delete;
  request.paths = {"/store_00010001/DCIM/100CANON/IMG_0001.JPG", std::string(kMaxText, 'p')};
  request.comment = "a comment";
  request.file = posix::UniqueFd(memfd_create("wire-test", MFD_CLOEXEC));
  ASSERT_EQ(write(request.file.get(), "bytes", 5), 5);
  ASSERT_TRUE(sendMessage(pair.host.get(), encode(std::move(request)), false));

  Message message;
  ASSERT_EQ(receiveMessage(pair.worker.get(), message, false), Received::Message);
  const std::optional<Request> got = decodeRequest(std::move(message));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, Kind::Delete);
  ASSERT_EQ(got->paths.size(), 2u);
  EXPECT_EQ(got->paths[1].size(), kMaxText);
  EXPECT_EQ(got->comment, "a comment");
  char bytes[5];
  ASSERT_EQ(pread(got->file.get(), bytes, 5, 0), 5);  // the same file, not a copy
  EXPECT_EQ(std::string(bytes, 5), "bytes");

  Part fetched;
  fetched.kind = Kind::Fetched;
  fetched.text = "/D/BIG.MOV";
  fetched.size = std::uint64_t(5) << 32;  // 20 GiB: no 32-bit size anywhere
  ASSERT_TRUE(sendMessage(pair.worker.get(), encode(fetched), true));
  ASSERT_EQ(receiveMessage(pair.host.get(), message, false), Received::Message);
  const std::optional<Part> part = decodePart(std::move(message));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->size, std::uint64_t(5) << 32);
  EXPECT_EQ(part->text, "/D/BIG.MOV");
  EXPECT_EQ(receiveMessage(pair.host.get(), message, false), Received::Nothing);
}

TEST(WorkerWire, TooLongTextsAreRefusedNotCut) {
  Part part;
  part.kind = Kind::Log;
  part.text = std::string(kMaxText + 1, 'x');
  EXPECT_FALSE(encode(part).valid());
  Pair pair;
  EXPECT_FALSE(sendMessage(pair.worker.get(), encode(part), true));
  Request request;
  request.paths.assign(kMaxDeletes + 1, "/D/A.JPG");
  Message tooMany = encode(std::move(request));
  ASSERT_TRUE(sendMessage(pair.host.get(), tooMany, false));
  ASSERT_EQ(receiveMessage(pair.worker.get(), tooMany, false), Received::Message);
  EXPECT_FALSE(decodeRequest(std::move(tooMany)));
}

TEST(WorkerWire, BadMessagesAreKnownAsSuch) {
  const struct Row {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"shorter than a head", std::string(8, '\0')},
      {"a head that lies about the length",
       std::string("\x65\0\0\0\0\0\0\0\x40\0\0\0\0\0\0\0", 16) + "short"},
      {"a head with a nonzero word", std::string("\x65\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0", 16)},
      {"longer than any message", std::string(kMaxMessage + 64, '\0')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pair pair;
    int size = 1 << 20;
    setsockopt(pair.worker.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ASSERT_EQ(send(pair.worker.get(), row.bytes.data(), row.bytes.size(), 0),
              static_cast<ssize_t>(row.bytes.size()));
    Message message;
    EXPECT_EQ(receiveMessage(pair.host.get(), message, false), Received::Bad);
  }
  // A well-formed message of another kind, or with a field cut short.
  Pair pair;
  ASSERT_TRUE(sendMessage(pair.worker.get(), Message(7).u32(1), true));
  Message message;
  ASSERT_EQ(receiveMessage(pair.host.get(), message, false), Received::Message);
  EXPECT_FALSE(decodePart(std::move(message)));
  ASSERT_TRUE(
      sendMessage(pair.worker.get(), Message(static_cast<std::uint32_t>(Kind::End)).u32(0), true));
  ASSERT_EQ(receiveMessage(pair.host.get(), message, false), Received::Message);
  EXPECT_FALSE(decodePart(std::move(message)));
  pair.worker = posix::UniqueFd();
  EXPECT_EQ(receiveMessage(pair.host.get(), message, false), Received::Closed);
}

}  // namespace
}  // namespace oculatra::gphoto2
