// Live view: the simulated camera's frames as the core passes them on (at
// its rate, only while wanted, paused by a capture), and on POSIX the
// channel that sends them to viewers: hello first, the newest frame to a
// slow viewer instead of a queue, the camera wanted while someone watches
// and a moment after, and viewers of another user refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "host_core.h"
#include "recording_log.h"
#include "sim_device.h"

#ifndef _WIN32
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "live_channel.h"
#include "live_view_wire.h"
#include "temp_dir.h"
#endif

namespace oculatra::sim {
namespace {

namespace fs = std::filesystem;
using Clock = host::CameraDevice::Clock;
using std::chrono::milliseconds;

// Checks live view at two levels, with the time passed in so that rates and grace periods need no
// waiting. First a HostCore over a simulated camera is driven by service() calls, and this sink
// collects what the core hands out: frames, or the reason there are none. Then, on POSIX, a
// LiveChannel on a Unix socket is given frames and problems directly, and the tests read as its
// viewers do. The channel takes in new viewers and notices lost ones in pump(), which a test calls
// itself or through next().
struct Collected final : host::LiveViewSink {
  void frame(const host::LiveFrame& frame) override { frames.push_back(frame); }
  void unavailable(const std::string& why) override { problems.push_back(why); }
  std::vector<host::LiveFrame> frames;
  std::vector<std::string> problems;
};

host::OutputDirectory tempOutput() {
  std::string why;
  return std::move(*host::OutputDirectory::open(fs::temp_directory_path().string(), why));
}

// The members are built in the order they are declared, so the log and the device exist before the
// core that is given them, whatever the initializer list says. The sink comes after the core and
// is therefore handed over in the constructor's body, once it exists.
struct LiveFixture {
  explicit LiveFixture(SimCameraOptions options = {})
      : device(options, [] { return std::string("12:34:56"); }), core(device, tempOutput(), log) {
    std::memset(&block, 0, sizeof block);
    core.showLiveViewTo(&sink);
  }
  void serviceAt(Clock::time_point now) { core.service(block, now); }

  host::RecordingLog log;
  SimDevice device;
  host::HostCore core;
  CommandBlock block;
  Collected sink;
};

// The camera's rate here is one frame in 40 ms: 200 calls at 0, 5, ... 995 ms must give the frames
// of 0, 40, ... 960 ms, which is 25. Calling more often than the rate must not give more frames.
TEST(SimLiveView, FramesComeOnlyWhileWantedAtTheCamerasRate) {
  LiveFixture f;
  const Clock::time_point start = Clock::now();
  f.serviceAt(start);
  EXPECT_TRUE(f.sink.frames.empty()) << "nobody watches";
  f.core.setLiveViewWanted(true);
  for (int ms = 0; ms < 1000; ms += 5) f.serviceAt(start + milliseconds(ms));
  EXPECT_EQ(f.sink.frames.size(), 25u);
  ASSERT_GE(f.sink.frames.size(), 2u);
  const auto& first = *f.sink.frames[0].jpeg;
  const auto& second = *f.sink.frames[1].jpeg;
  // FF D8 is the marker every JPEG starts with.
  EXPECT_EQ(first[0], 0xFF);
  EXPECT_EQ(first[1], 0xD8);
  EXPECT_NE(first, second) << "each frame has its own counter";
  f.core.setLiveViewWanted(false);
  f.sink.frames.clear();
  // A whole second after the last frame one would be long due, so an empty sink shows that the
  // wish, not the rate, held it back.
  f.serviceAt(start + milliseconds(2000));
  EXPECT_TRUE(f.sink.frames.empty());
}

TEST(SimLiveView, ACapturePausesTheFramesAndTheyResumeAfterIt) {
  SimCameraOptions options;
  options.saveDelayMs = 300;
  LiveFixture f(options);
  f.core.setLiveViewWanted(true);
  f.block.command = CMD_RELEASE_SHUTTER;
  const Clock::time_point released = Clock::now();
  ASSERT_EQ(f.core.handle(f.block), REPLY_CAPTURING);
  // The last call is at 280 ms, short of the 300 ms the save takes, so all of these fall within
  // the capture.
  for (int ms = 0; ms < 290; ms += 10) f.serviceAt(released + milliseconds(ms));
  EXPECT_TRUE(f.sink.frames.empty()) << "no frames while the picture is taken";
  for (int ms = 300; ms < 400; ms += 10) f.serviceAt(released + milliseconds(ms));
  EXPECT_EQ(f.block.reply, REPLY_SAVED);
  // Ten calls cover 300 to 390 ms. At 40 ms a frame two fit even if the first comes only at 350
  // ms, so the test does not depend on the exact call that ends the capture.
  EXPECT_GE(f.sink.frames.size(), 2u);
}

TEST(SimLiveView, ViewersAreToldWhyThereAreNoFrames) {
  struct Case {
    SimCameraOptions options;
    const char* problem;
  } cases[] = {{{CameraState::Ready, 200, false, false}, "This camera has no live view"},
               {{CameraState::NotConnected, 200, false, true}, "Camera is not connected"}};
  for (const Case& c : cases) {
    LiveFixture f(c.options);
    f.core.setLiveViewWanted(true);
    f.serviceAt(Clock::now());
    // The second call is more than two frame periods later, yet the whole list is compared with a
    // single entry: a problem is reported once, not again at each turn.
    f.serviceAt(Clock::now() + milliseconds(100));
    EXPECT_EQ(f.sink.problems, std::vector<std::string>{c.problem});
    EXPECT_TRUE(f.sink.frames.empty());
  }
}

#ifndef _WIN32

// The channel on a real socket; its loop is driven by hand, with the time
// given, so that nothing waits for the grace period.
class LiveChannelTest : public ::testing::Test {
 protected:
  // The channel gets the descriptor of a listening socket that the fixture made, and geteuid() as
  // the one user whose viewers it takes. The socket does not block, so an accept with nobody
  // waiting returns at once.
  void SetUp() override {
    listen_ = posix::UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const sockaddr_un address = addressOf(path_);
    ASSERT_EQ(bind(listen_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listen_.get(), 16), 0);
    channel_ = std::make_unique<host::LiveChannel>(listen_.get(), geteuid(), log_);
  }
  static sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts a path that is too long for sun_path and still terminates it, so the path has
    // to be short enough to name the same socket for bind and connect.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return address;
  }

  // Connecting succeeds as soon as the kernel has queued the connection, before anyone accepts it.
  // The channel knows of the viewer only after the next pump().
  posix::UniqueFd connectViewer() const {
    posix::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = addressOf(path_);
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  // One turn of the host's loop for the channel.
  void pump(Clock::time_point now = Clock::now()) {
    // The list is built anew each turn, since viewers come and go. service() gets no count, so it
    // must be handed just the entries that appendPollFds() added in this turn. The zero timeout
    // makes poll report what is ready now without waiting.
    std::vector<pollfd> fds;
    channel_->appendPollFds(fds);
    poll(fds.data(), fds.size(), 0);
    channel_->service(fds.data(), now);
  }

  struct Message {
    std::uint32_t kind = 0;
    std::string body;
  };
  // The next message, pumping the channel while it comes; kind 0 if none
  // came within two seconds or the channel closed.
  Message next(int fd) {
    std::string bytes;
    for (int turn = 0; turn < 2000; ++turn) {
      char buffer[65536];
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) return {};
      // One read may bring part of a message or several at once. What goes beyond the message
      // returned stays under its descriptor for the next call.
      if (n > 0) pending_[fd].append(buffer, static_cast<std::size_t>(n));
      std::string& have = pending_[fd];
      if (have.size() >= posix::kLiveHeadSize) {
        const auto* head = reinterpret_cast<const unsigned char*>(have.data());
        // The head holds the kind in its first four bytes and the length in the next four, both
        // little-endian. The length counts the body alone, hence the head's size is added before
        // the comparison below.
        const std::uint32_t length = posix::getLe<std::uint32_t>(head + 4);
        if (have.size() >= posix::kLiveHeadSize + length) {
          Message message{posix::getLe<std::uint32_t>(head),
                          have.substr(posix::kLiveHeadSize, length)};
          have.erase(0, posix::kLiveHeadSize + length);
          return message;
        }
      }
      // The channel gets a turn only when the socket had nothing to read. Reading has by then made
      // room in the socket, so a large frame under way can go on; without the pump it would stall
      // after the first part.
      if (n < 0) {
        pump();
        usleep(1000);
      }
    }
    return {};
  }

  static host::LiveFrame frameOf(std::size_t size, unsigned char fill, std::int64_t madeAt) {
    return {std::make_shared<const std::vector<unsigned char>>(size, fill), madeAt};
  }
  static std::uint32_t kind(posix::LiveMessage message) {
    return static_cast<std::uint32_t>(message);
  }

  // Declared first because the paths below are made from it, and so that it is destroyed last. The
  // channel, declared after the socket and the log it uses, goes before them.
  test::TempDir temp_{"oculatra-live"};
  const std::string dir_ = temp_.path();
  const std::string path_ = dir_ + "/Oculatra.live";
  posix::UniqueFd listen_;
  host::RecordingLog log_;
  std::unique_ptr<host::LiveChannel> channel_;
  std::map<int, std::string> pending_;
};

TEST_F(LiveChannelTest, EveryViewerGetsHelloThenEachFrame) {
  posix::UniqueFd a = connectViewer(), b = connectViewer();
  pump();
  ASSERT_EQ(channel_->viewers(), 2u);
  // No pump comes between the two frames, and both must arrive: small ones go out to a viewer that
  // keeps up, and the newer does not replace the older.
  channel_->frame(frameOf(1000, 1, 111));
  channel_->frame(frameOf(2000, 2, 222));
  for (const int fd : {a.get(), b.get()}) {
    const Message hello = next(fd);
    EXPECT_EQ(hello.kind, kind(posix::LiveMessage::Hello));
    EXPECT_EQ(hello.body, posix::kLiveVersion);
    for (const auto& [size, fill, madeAt] : {std::tuple{1000u, 1, 111}, {2000u, 2, 222}}) {
      const Message frame = next(fd);
      ASSERT_EQ(frame.kind, kind(posix::LiveMessage::Frame));
      // A frame's body is the time it was made, as a little-endian 64-bit number, and then the
      // picture's bytes.
      ASSERT_EQ(frame.body.size(), posix::kLiveFrameTimeSize + size);
      EXPECT_EQ(
          posix::getLe<std::uint64_t>(reinterpret_cast<const unsigned char*>(frame.body.data())),
          static_cast<std::uint64_t>(madeAt));
      EXPECT_EQ(frame.body.back(), static_cast<char>(fill));
    }
  }
}

TEST_F(LiveChannelTest, ASlowViewerGetsTheNewestFrameNotAQueue) {
  posix::UniqueFd slow = connectViewer();
  pump();
  // Far more than the socket holds: the first is under way while the rest come.
  for (unsigned char i = 1; i <= 10; ++i) channel_->frame(frameOf(1 << 20, i, i));
  EXPECT_EQ(next(slow.get()).kind, kind(posix::LiveMessage::Hello));
  const Message first = next(slow.get()), second = next(slow.get());
  EXPECT_EQ(first.body.back(), 1);
  EXPECT_EQ(second.body.back(), 10) << "the ones between are skipped";
  // Once the viewer has caught up, the next frame reaches it as usual.
  channel_->frame(frameOf(10, 11, 11));
  EXPECT_EQ(next(slow.get()).body.back(), 11);
}

TEST_F(LiveChannelTest, TheCameraIsWantedWhileWatchedAndAMomentAfter) {
  const Clock::time_point t = Clock::now();
  EXPECT_FALSE(channel_->wanted(t));
  posix::UniqueFd viewer = connectViewer();
  pump(t);
  EXPECT_TRUE(channel_->wanted(t));
  // While someone watches no deadline is running, so the channel asks for no wake-up.
  EXPECT_EQ(channel_->wakeAt(), Clock::time_point::max());
  // Assigning an empty UniqueFd closes the viewer's end. The pump at t finds that out, and the
  // grace period counts from then.
  viewer = posix::UniqueFd();
  pump(t);
  EXPECT_EQ(channel_->viewers(), 0u);
  EXPECT_TRUE(channel_->wanted(t + milliseconds(999)));
  // The end is exclusive: at exactly t + kGrace the camera is no longer wanted, so a loop that
  // wakes at wakeAt() finds it settled.
  EXPECT_FALSE(channel_->wanted(t + host::LiveChannel::kGrace));
  EXPECT_EQ(channel_->wakeAt(), t + host::LiveChannel::kGrace);
}

TEST_F(LiveChannelTest, AProblemIsToldToViewersWhoComeWhileItHolds) {
  posix::UniqueFd first = connectViewer();
  pump();
  channel_->unavailable("This camera has no live view");
  posix::UniqueFd second = connectViewer();
  pump();
  for (const int fd : {first.get(), second.get()}) {
    EXPECT_EQ(next(fd).kind, kind(posix::LiveMessage::Hello));
    const Message problem = next(fd);
    EXPECT_EQ(problem.kind, kind(posix::LiveMessage::Unavailable));
    EXPECT_EQ(problem.body, "This camera has no live view");
  }
  channel_->frame(frameOf(10, 5, 5));  // the camera is back: the problem is over
  posix::UniqueFd third = connectViewer();
  pump();
  EXPECT_EQ(next(third.get()).kind, kind(posix::LiveMessage::Hello));
  channel_->frame(frameOf(10, 6, 6));
  // Had the old problem been kept, it would have come here, right after the hello.
  EXPECT_EQ(next(third.get()).kind, kind(posix::LiveMessage::Frame));
}

TEST_F(LiveChannelTest, AProblemIsForgottenOnceNobodyWatches) {
  const Clock::time_point t = Clock::now();
  posix::UniqueFd viewer = connectViewer();
  pump(t);
  channel_->unavailable("Camera is not connected");
  viewer = posix::UniqueFd();
  pump(t);
  // This turn falls at the end of the grace period, before the later viewer connects, so the
  // period runs out with nobody watching.
  pump(t + host::LiveChannel::kGrace);
  posix::UniqueFd later = connectViewer();
  pump(t + host::LiveChannel::kGrace);
  EXPECT_EQ(next(later.get()).kind, kind(posix::LiveMessage::Hello));
  channel_->frame(frameOf(10, 7, 7));
  EXPECT_EQ(next(later.get()).kind, kind(posix::LiveMessage::Frame)) << "not the old problem";
}

TEST_F(LiveChannelTest, AViewerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // The other user must be able to enter the directory and open the socket; otherwise the file
  // system would turn the child away and the channel's own check would not be reached.
  chmod(dir_.c_str(), 0777);
  chmod(path_.c_str(), 0777);
  const pid_t child = fork();
  if (child == 0) {
    // The group goes first, since a process that has given up root may no longer change it. The
    // exit codes tell the parent which step failed. _exit leaves out the exit handlers and
    // buffered output the child inherited from the test program.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    posix::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    const sockaddr_un address = addressOf(path_);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      _exit(3);
    }
    char byte;
    _exit(recv(fd.get(), &byte, 1, 0) == 0 ? 0 : 4);  // closed without a word
  }
  int status = 0;
  // The child waits in recv until the channel closes its connection, which takes a pump. A waitpid
  // that blocked would leave both waiting for each other.
  for (int turn = 0; turn < 5000 && waitpid(child, &status, WNOHANG) == 0; ++turn) {
    pump();
    usleep(1000);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(channel_->viewers(), 0u);
  EXPECT_NE(log_.text().find("live view: refused a client of another user"), std::string::npos);
}

#endif

}  // namespace
}  // namespace oculatra::sim
