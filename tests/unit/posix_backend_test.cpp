// The POSIX backend against what another user, a crashed host or a careless
// one could leave in its place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "OculatraLib.h"
#include "command_block.h"
#include "posix_ipc.h"
#include "sim_process.h"
#include "system_platform.h"

namespace oculatra::testing {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

class PosixBackend : public ::testing::Test {
 public:
  std::string blockPath() const { return runtime.path() + "/Oculatra.section"; }
  std::string socketPath() const { return runtime.path() + "/Oculatra-IPC-message"; }
  static void requireRoot() {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  }
  // A block planted with `mode`; filled with a pattern that must stay.
  void plantBlock(mode_t mode, std::size_t size) {
    std::ofstream(blockPath()) << std::string(size, 'P');
    chmod(blockPath().c_str(), mode);
  }
  std::string blockContents() const {
    std::ifstream in(blockPath());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  PrivateRuntimeDir runtime;
};

TEST_F(PosixBackend, MessageIdsAreStableNonzeroAndRegistered) {
  const std::uint32_t id = posix::messageIdFor("Oculatra IPC message");
  EXPECT_EQ(id, posix::messageIdFor("Oculatra IPC message"));
  EXPECT_GE(id, 0xC000u);
  EXPECT_LE(id, 0xFFFFu);
  EXPECT_NE(id, posix::messageIdFor("Another message"));
  EXPECT_EQ(posix::messageIdFor(""), 0u);
  EXPECT_EQ(posix::messageIdFor(nullptr), 0u);
  SystemPlatform platform;
  EXPECT_EQ(platform.registerMessage("Oculatra IPC message"), id);
  EXPECT_EQ(platform.registerMessage(std::string(200, 'n').c_str()), 0u);
}

TEST_F(PosixBackend, CreatesAPrivateBlockOfTheFullSize) {
  SystemPlatform platform;
  const SectionHandle section = platform.createSection("Oculatra", kBlockSize);
  ASSERT_NE(section, kNoSection);
  void* view = platform.mapSection(section);
  ASSERT_NE(view, nullptr);
  static_cast<CommandBlock*>(view)->targetWindow = 0xFFFF;  // the whole block is writable
  platform.unmapSection(view);
  platform.closeSection(section);
  struct stat st;
  ASSERT_EQ(lstat(blockPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 1024);
}

TEST_F(PosixBackend, RefusesBlocksItCannotTrust) {
  struct Case {
    const char* what;
    std::function<void(PosixBackend&)> plant;
  };
  const Case cases[] = {
      {"open to group", [](PosixBackend& t) { t.plantBlock(0640, 1024); }},
      {"open to others", [](PosixBackend& t) { t.plantBlock(0606, 1024); }},
      {"smaller than the block", [](PosixBackend& t) { t.plantBlock(0600, 100); }},
      {"empty", [](PosixBackend& t) { t.plantBlock(0600, 0); }},
      {"a directory", [](PosixBackend& t) { mkdir(t.blockPath().c_str(), 0700); }},
      {"a fifo", [](PosixBackend& t) { mkfifo(t.blockPath().c_str(), 0600); }},
      {"a symlink",
       [](PosixBackend& t) {
         std::ofstream(t.runtime.path() + "/target") << std::string(1024, 'P');
         chmod((t.runtime.path() + "/target").c_str(), 0600);
         symlink((t.runtime.path() + "/target").c_str(), t.blockPath().c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(blockPath());
    c.plant(*this);
    SystemPlatform platform;
    EXPECT_EQ(platform.createSection("Oculatra", kBlockSize), kNoSection);
    EXPECT_EQ(PingCamera(), STATUS_HOST_NOT_RUNNING);
    if (fs::is_regular_file(blockPath())) {
      EXPECT_EQ(blockContents().find_first_not_of('P'), std::string::npos);
    }
  }
}

TEST_F(PosixBackend, RefusesABlockOfAnotherUser) {
  requireRoot();
  plantBlock(0600, 1024);
  ASSERT_EQ(chown(blockPath().c_str(), kNobody, kNobody), 0);
  SimProcess sim;  // cannot use it either
  EXPECT_FALSE(sim.ready());
  EXPECT_EQ(PingCamera(), STATUS_HOST_NOT_RUNNING);
  EXPECT_EQ(SetComment("nothing"), STATUS_HOST_NOT_RUNNING);
  EXPECT_EQ(blockContents(), std::string(1024, 'P'));
}

TEST_F(PosixBackend, UnsafeRuntimeDirectoryIsNotUsed) {
  char dir[posix::kPathCapacity];
  const std::string expectedFallback = "/tmp/oculatra-" + std::to_string(geteuid());
  chmod(runtime.path().c_str(), 0755);
  ASSERT_TRUE(posix::privateRuntimeDir(dir, sizeof dir, geteuid()));
  EXPECT_EQ(dir, expectedFallback);
  chmod(runtime.path().c_str(), 0700);
  ASSERT_TRUE(posix::privateRuntimeDir(dir, sizeof dir, geteuid()));
  EXPECT_EQ(dir, runtime.path());
  // A symlink to a private directory is not the directory itself.
  const std::string link = runtime.path() + "-link";
  ASSERT_EQ(symlink(runtime.path().c_str(), link.c_str()), 0);
  setenv("XDG_RUNTIME_DIR", link.c_str(), 1);
  ASSERT_TRUE(posix::privateRuntimeDir(dir, sizeof dir, geteuid()));
  EXPECT_EQ(dir, expectedFallback);
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  unlink(link.c_str());
}

TEST_F(PosixBackend, ACameraDirectoryIsMadeByItsHostAndTrustedOnlyWhenPrivate) {
  for (const char* name : {"a", "left", "cam-2_b", "0", "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_TRUE(posix::isCameraName(name)) << name;
  }
  for (const char* name : {"", "Left", "-a", "_a", "a/b", "..", "a.b", "a b", "\xc3\xa9",
                           "abcdefghijklmnopqrstuvwxyz0123456"}) {
    EXPECT_FALSE(posix::isCameraName(name)) << name;
  }
  EXPECT_FALSE(posix::isCameraName(nullptr));
  char dir[posix::kPathCapacity];
  ASSERT_TRUE(posix::cameraRuntimeDir(nullptr, false, dir, sizeof dir, geteuid()));
  EXPECT_EQ(dir, runtime.path());  // the default camera's
  const std::string left = runtime.path() + "/Oculatra@left";
  EXPECT_FALSE(posix::cameraRuntimeDir("left", false, dir, sizeof dir, geteuid()));  // a client's
  EXPECT_FALSE(fs::exists(left));
  ASSERT_TRUE(posix::cameraRuntimeDir("left", true, dir, sizeof dir, geteuid()));  // its host's
  EXPECT_EQ(dir, left);
  EXPECT_EQ(fs::status(left).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(posix::cameraRuntimeDir("left", false, dir, sizeof dir, geteuid()));
  EXPECT_FALSE(posix::cameraRuntimeDir("../x", true, dir, sizeof dir, geteuid()));
  chmod(left.c_str(), 0755);
  EXPECT_FALSE(posix::cameraRuntimeDir("left", true, dir, sizeof dir, geteuid()));
  // A link in its place, even to a private directory, is not it.
  const std::string elsewhere = runtime.path() + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (runtime.path() + "/Oculatra@linked").c_str()), 0);
  EXPECT_FALSE(posix::cameraRuntimeDir("linked", true, dir, sizeof dir, geteuid()));
  SystemPlatform linked("linked");
  EXPECT_EQ(linked.createSection("Oculatra", 1024), kNoSection);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(SystemPlatform("../x").knowsCamera());
}

TEST_F(PosixBackend, ForeignFallbackDirectoryIsRefused) {
  requireRoot();
  // A private directory of its own: the fallback is computed from the uid,
  // so this checks the rule on a stand-in path.
  chown(runtime.path().c_str(), kNobody, kNobody);
  char dir[posix::kPathCapacity];
  const bool found = posix::privateRuntimeDir(dir, sizeof dir, geteuid());
  chown(runtime.path().c_str(), 0, 0);
  ASSERT_TRUE(found);
  EXPECT_NE(std::string(dir), runtime.path());
}

// A listener on the message socket that does `behaviour` with each client.
class FakeListener {
 public:
  FakeListener(const std::string& path, std::function<void(int)> behaviour, uid_t asUser = 0)
      : path_(path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const mode_t previous = umask(077);  // owner-only, as a host makes it
    const int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    umask(previous);
    if (bound != 0) std::abort();
    int ready[2];
    if (pipe(ready) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      // The peer credentials are those of whoever calls listen().
      if (asUser != 0 && setuid(asUser) != 0) _exit(1);
      listen(fd, 4);
      close(ready[1]);
      for (;;) {
        const int c = accept(fd, nullptr, nullptr);
        if (c >= 0) behaviour(c);
      }
    }
    close(fd);
    close(ready[1]);
    char none;
    while (read(ready[0], &none, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
  }
  ~FakeListener() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    unlink(path_.c_str());
  }

 private:
  std::string path_;
  pid_t pid_;
};

std::intptr_t sendToHost() {
  SystemPlatform platform;
  const std::uint32_t id = platform.registerMessage("Oculatra IPC message");
  return platform.sendMessage(0xFFFF, id);
}

TEST_F(PosixBackend, HostThatHangsUpOrDiesCountsAsUnhandled) {
  {
    FakeListener closesAtOnce(socketPath(), [](int c) { close(c); });
    EXPECT_EQ(sendToHost(), 0);  // no SIGPIPE either: the test is still running
  }
  {
    FakeListener readsThenCloses(socketPath(), [](int c) {
      char request[8];
      recv(c, request, sizeof request, MSG_WAITALL);
      close(c);
    });
    EXPECT_EQ(sendToHost(), 0);
  }
  {
    FakeListener dies(socketPath(), [](int) { _exit(0); });
    EXPECT_EQ(sendToHost(), 0);
  }
  {
    FakeListener answers(socketPath(), [](int c) {
      char request[8];
      recv(c, request, sizeof request, MSG_WAITALL);
      const std::int32_t handled = 7;
      send(c, &handled, sizeof handled, 0);
      close(c);
    });
    EXPECT_EQ(sendToHost(), 7);
  }
}

// Only this user can put a name into the private directory; what answers
// behind a name is believed only when it runs as this user, wherever the
// name leads.
TEST_F(PosixBackend, LinkToASocketOfAnotherUserIsNotBelieved) {
  requireRoot();
  auto answers = [](int c) {
    char request[8];
    recv(c, request, sizeof request, MSG_WAITALL);
    const std::int32_t handled = 1;
    send(c, &handled, sizeof handled, 0);
    close(c);
  };
  const std::string elsewhere = runtime.path() + "-elsewhere";
  {
    FakeListener ours(elsewhere, answers);
    ASSERT_EQ(symlink(elsewhere.c_str(), socketPath().c_str()), 0);
    EXPECT_EQ(sendToHost(), 1);
  }
  {
    FakeListener theirs(elsewhere, answers, kNobody);
    chmod(elsewhere.c_str(), 0777);
    EXPECT_EQ(sendToHost(), 0);
    EXPECT_EQ(PingCamera(), STATUS_HOST_NOT_RUNNING);
  }
  unlink(socketPath().c_str());
}

TEST_F(PosixBackend, HostOfAnotherUserIsNotBelieved) {
  requireRoot();
  FakeListener impostor(
      socketPath(),
      [](int c) {
        char request[8];
        recv(c, request, sizeof request, MSG_WAITALL);
        const std::int32_t handled = 1;
        send(c, &handled, sizeof handled, 0);
        close(c);
      },
      kNobody);
  EXPECT_EQ(sendToHost(), 0);
  EXPECT_EQ(PingCamera(), STATUS_HOST_NOT_RUNNING);
}

TEST_F(PosixBackend, SimulatedHostHandlesOnlyBroadcasts) {
  SimProcess sim;
  ASSERT_TRUE(sim.ready()) << sim.log();
  SystemPlatform platform;
  const std::uint32_t id = platform.registerMessage("Oculatra IPC message");
  EXPECT_EQ(platform.sendMessage(0x1234, id), 0);  // no window of the host's
  EXPECT_EQ(platform.sendMessage(0xFFFF, id), 1);
  EXPECT_EQ(platform.sendMessage(0xFFFF, 0xC001), 0);  // a message it did not register
}

TEST_F(PosixBackend, EverythingTheLibraryAndTheHostCreateIsOwnerOnly) {
  EXPECT_EQ(PingCamera(), STATUS_HOST_NOT_RUNNING);  // the library creates the block
  SimProcess sim;
  ASSERT_TRUE(sim.ready()) << sim.log();
  for (const std::string& path : {runtime.path(), blockPath(), socketPath()}) {
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, geteuid()) << path;
    EXPECT_EQ(st.st_mode & 077, 0u) << path;
  }
}

TEST_F(PosixBackend, AgedFilesOfARunningHostSurviveTheTemporaryFilesCleaner) {
  // A runtime directory inside a folder that a cleaner ages, as /tmp is.
  const fs::path aged = fs::path(runtime.path()) / "aged";
  const fs::path dir = aged / "oculatra";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  {
    SimProcess sim;
    ASSERT_TRUE(sim.ready()) << sim.log();
    // Everything two days old (by mtime, the one time a test can set), and
    // the cleaner removes what is older than a day.
    const timespec old[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
    for (const fs::path& path : {dir / "Oculatra.section", dir / "Oculatra-IPC-message", dir}) {
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
    const std::string config = runtime.path() + "/aged.conf";
    std::ofstream(config) << "d " << aged.string() << " 0700 - - m:1d\n";
    ASSERT_EQ(std::system(("systemd-tmpfiles --clean " + config).c_str()), 0);
    EXPECT_TRUE(fs::exists(dir / "Oculatra-IPC-message"));
    EXPECT_EQ(PingCamera(), STATUS_OK);
    SimProcess second;  // and still one host: the second is refused
    EXPECT_FALSE(second.ready());
    EXPECT_NE(second.log().find("another host is already running"), std::string::npos)
        << second.log();
  }
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
}

TEST_F(PosixBackend, SimulatedHostRemovesItsSocketWhenStopped) {
  for (int signal : {SIGTERM, SIGINT}) {
    SimProcess sim;
    ASSERT_TRUE(sim.ready()) << sim.log();
    EXPECT_TRUE(fs::exists(socketPath()));
    const int status = sim.stop(signal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(socketPath()));
    struct stat st;
    ASSERT_EQ(stat(blockPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

}  // namespace
}  // namespace oculatra::testing
