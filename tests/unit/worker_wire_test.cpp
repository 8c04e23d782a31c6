// The wire between the host and its camera worker: whole messages, 64-bit
// sizes, a descriptor beside a message, and nothing cut or misread.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "worker_protocol.h"

namespace oculatra::gphoto2 {
namespace {

// Both ends of one connection, closed by their owners when a test ends. SOCK_SEQPACKET keeps
// message boundaries, so one send is one receive and a message cannot run into the next.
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
  // The comment has exactly kMaxText characters, the longest text that must still pass. The memfd
  // is a file in memory, so nothing is left on disk.
  ask::Fetch fetch{"/store_00010001/DCIM/100CANON/IMG_0001.JPG", std::string(kMaxText, 'c'),
                   posix::UniqueFd(memfd_create("wire-test", MFD_CLOEXEC))};
  ASSERT_EQ(write(fetch.file.get(), "bytes", 5), 5);
  // The request is moved into encode because it owns the descriptor, and a UniqueFd has one owner
  // at a time.
  ASSERT_TRUE(sendMessage(pair.host.get(), encode(std::move(fetch)), false));
  ASSERT_TRUE(sendMessage(pair.host.get(),
                          encode(ask::Delete{{{"/D/A.JPG", {7}}, {"/D/A.NEF", {}}}}), false));

  Message message;
  ASSERT_EQ(receiveMessage(pair.worker.get(), message, false), Received::Message);
  std::optional<Request> got = decodeRequest(std::move(message));
  ASSERT_TRUE(got && std::holds_alternative<ask::Fetch>(*got));
  const ask::Fetch& gotFetch = std::get<ask::Fetch>(*got);
  EXPECT_EQ(gotFetch.path, "/store_00010001/DCIM/100CANON/IMG_0001.JPG");
  EXPECT_EQ(gotFetch.comment.size(), kMaxText);
  char bytes[5];
  // Reads at offset 0 explicitly: a passed descriptor shares its file offset with the sender's,
  // and the write above left that at 5.
  ASSERT_EQ(pread(gotFetch.file.get(), bytes, 5, 0), 5);  // the same file, not a copy
  EXPECT_EQ(std::string(bytes, 5), "bytes");
  ASSERT_EQ(receiveMessage(pair.worker.get(), message, false), Received::Message);
  got = decodeRequest(std::move(message));
  ASSERT_TRUE(got && std::holds_alternative<ask::Delete>(*got));
  const std::vector<CardFile>& files = std::get<ask::Delete>(*got).files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "/D/A.JPG");
  EXPECT_EQ(files[0].identity, CardIdentity{7});
  // An empty identity has to arrive as unknown, not as a size of 0.
  EXPECT_FALSE(files[1].identity.known());

  // 20 GiB and a card time before 1970: no 32-bit size or unsigned time anywhere.
  ASSERT_TRUE(
      sendMessage(pair.worker.get(), encode(tell::Downloading{std::uint64_t(5) << 32}), true));
  ASSERT_TRUE(sendMessage(pair.worker.get(),
                          encode(tell::OnCard{"/D/OLD.JPG", {std::uint64_t(5) << 32}, -86400}),
                          true));
  ASSERT_EQ(receiveMessage(pair.host.get(), message, false), Received::Message);
  std::optional<Part> part = decodePart(std::move(message));
  ASSERT_TRUE(part && std::holds_alternative<tell::Downloading>(*part));
  // The low 32 bits of this size are all zero, so a cut to 32 bits would show up as 0.
  EXPECT_EQ(std::get<tell::Downloading>(*part).size, std::uint64_t(5) << 32);
  ASSERT_EQ(receiveMessage(pair.host.get(), message, false), Received::Message);
  part = decodePart(std::move(message));
  ASSERT_TRUE(part && std::holds_alternative<tell::OnCard>(*part));
  EXPECT_EQ(std::get<tell::OnCard>(*part).path, "/D/OLD.JPG");
  EXPECT_EQ(std::get<tell::OnCard>(*part).identity.size, std::uint64_t(5) << 32);
  // One day before the epoch; an unsigned field would turn it into a date far in the future.
  EXPECT_EQ(std::get<tell::OnCard>(*part).time, -86400);
  // Both messages have been taken, and an empty queue gives Nothing here instead of waiting.
  EXPECT_EQ(receiveMessage(pair.host.get(), message, false), Received::Nothing);
}

TEST(WorkerWire, TooLongTextsAreRefusedNotCut) {
  // One character over the limit makes the whole message invalid, and sendMessage then refuses it,
  // so no shortened text reaches the other side.
  EXPECT_FALSE(encode(tell::Log{host::Severity::Info, std::string(kMaxText + 1, 'x')}).valid());
  Pair pair;
  EXPECT_FALSE(sendMessage(pair.worker.get(),
                           encode(tell::Log{host::Severity::Info, std::string(kMaxText + 1, 'x')}),
                           true));
  // The number of files is limited on the receiving side instead: a list one too long is encoded,
  // sent and received, and only decodeRequest turns it down.
  Message tooMany = encode(ask::Delete{std::vector<CardFile>(kMaxDeletes + 1, {"/D/A.JPG", {}})});
  ASSERT_TRUE(sendMessage(pair.host.get(), tooMany, false));
  ASSERT_EQ(receiveMessage(pair.worker.get(), tooMany, false), Received::Message);
  EXPECT_FALSE(decodeRequest(std::move(tooMany)));
}

// Tests two layers. Broken framing is caught by receiveMessage as Bad; a message with sound
// framing but wrong content is received normally and then refused by decodePart.
TEST(WorkerWire, BadMessagesAreKnownAsSuch) {
  const struct Row {
    const char* name;
    // The literals hold zero bytes, so their length is passed explicitly; without it the string
    // would end at the first zero.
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
    // A new pair for each row, so that one bad message cannot affect the next case.
    Pair pair;
    int size = 1 << 20;
    // Asks for a 1 MiB send buffer, because a packet has to fit the buffer whole and the last row
    // is larger than kMaxMessage. The raw send below goes around the checks of sendMessage.
    setsockopt(pair.worker.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ASSERT_EQ(send(pair.worker.get(), row.bytes.data(), row.bytes.size(), 0),
              static_cast<ssize_t>(row.bytes.size()));
    Message message;
    EXPECT_EQ(receiveMessage(pair.host.get(), message, false), Received::Bad);
  }
  // Well-formed messages that are no part: a request, a kind past the last,
  // a field cut short, a field left over, an answer out of range.
  Pair pair;
  Message end = encode(tell::End{Answer::Done, "note"});
  // The kind is taken from a real message, so the altered ones below differ from a valid End only
  // in the point under test.
  const std::uint32_t endKind = end.kind();
  const std::vector<Message> notParts = [&] {
    std::vector<Message> all;
    all.push_back(encode(ask::Events{}));
    all.push_back(Message(endKind + 1));
    // An End is a number for the answer followed by a text. This one stops after the number, the
    // next carries an extra number after the text, and the last has 99 as its answer.
    all.push_back(std::move(Message(endKind).u32(0)));
    all.push_back(std::move(encode(tell::End{Answer::Done, "note"}).u32(0)));
    all.push_back(std::move(Message(endKind).u32(99).text("note")));
    return all;
  }();
  for (const Message& sent : notParts) {
    ASSERT_TRUE(sendMessage(pair.worker.get(), sent, true));
    Message message;
    ASSERT_EQ(receiveMessage(pair.host.get(), message, false), Received::Message);
    EXPECT_FALSE(decodePart(std::move(message))) << "kind " << sent.kind();
  }
  // The unaltered End still decodes on the same connection, so the refusals above come from the
  // alterations and do not spoil the stream.
  ASSERT_TRUE(sendMessage(pair.worker.get(), end, true));
  Message message;
  ASSERT_EQ(receiveMessage(pair.host.get(), message, false), Received::Message);
  EXPECT_TRUE(decodePart(std::move(message)));
  // Assigning an empty owner closes the worker's end. The host sees Closed, which differs from the
  // Nothing of a connection that is merely quiet.
  pair.worker = posix::UniqueFd();
  EXPECT_EQ(receiveMessage(pair.host.get(), message, false), Received::Closed);
}

}  // namespace
}  // namespace oculatra::gphoto2
