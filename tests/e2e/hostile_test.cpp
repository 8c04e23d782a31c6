// Hostile conditions against a real OculatraSim: peers that stall the host,
// a host out of descriptors, a full filesystem, names planted where pictures
// go, and a webcam link that leads nowhere. Each row is judged by its outcome.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OculatraLib.h"
#include "sim_process.h"

namespace oculatra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string fileContents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A connection to the host's socket that sends nothing unless told.
int connectToHost(const PrivateRuntimeDir& runtime) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s/Oculatra-IPC-message",
                runtime.path().c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the host closed `fd` within `limit` without writing anything
// (a reset: it closed with a byte of ours still unread).
bool closedUnanswered(int fd, std::chrono::milliseconds limit) {
  timeval timeout{static_cast<time_t>(limit.count() / 1000),
                  static_cast<suseconds_t>(limit.count() % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char byte;
  const ssize_t n = recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// User and system CPU time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

int openDescriptorsOf(pid_t pid) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// What `OculatraTest -q -n` says, and how long it took.
struct QuickQuery {
  ProcessResult result;
  Clock::duration took;
};
QuickQuery queryOutputDir() {
  const auto start = Clock::now();
  ProcessResult result = runProgram({OCULATRA_TOOL_PATH, "-q", "-n"});
  return {result, Clock::now() - start};
}

struct Hostile {
  PrivateRuntimeDir runtime;
  fs::path scratch;  // a directory of the row's own, removed afterwards

  Hostile() {
    char tmpl[] = "/tmp/oculatra-hostile-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    scratch = tmpl;
  }
  ~Hostile() {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  }
};

void expectAnswersWithin2s(const SimProcess& sim) {
  const QuickQuery query = queryOutputDir();
  EXPECT_EQ(query.result.exitCode, 0) << query.result.err << sim.log();
  EXPECT_EQ(query.result.out, "Output directory: " + sim.outputDir() + "\n");
  EXPECT_LT(query.took, 2s);
}

void silentPeer(Hostile& h) {
  SimProcess sim;
  ASSERT_TRUE(sim.ready()) << sim.log();
  const int peer = connectToHost(h.runtime);
  ASSERT_GE(peer, 0);
  expectAnswersWithin2s(sim);
  // Its deadline passes while it stays silent: closed, never answered.
  EXPECT_TRUE(closedUnanswered(peer, 3000ms));
  expectAnswersWithin2s(sim);
  close(peer);
}

void dribblingPeer(Hostile& h) {
  SimProcess sim;
  ASSERT_TRUE(sim.ready()) << sim.log();
  const int peer = connectToHost(h.runtime);
  ASSERT_GE(peer, 0);
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    const char request[8] = {};
    for (std::size_t i = 0; i < sizeof request && !done; ++i) {
      if (send(peer, request + i, 1, MSG_NOSIGNAL) != 1) return;
      for (int tick = 0; tick < 100 && !done; ++tick) std::this_thread::sleep_for(10ms);
    }
  });
  expectAnswersWithin2s(sim);
  EXPECT_TRUE(closedUnanswered(peer, 3000ms));
  done = true;
  dribble.join();
  close(peer);
}

void idlePeersAtTheDescriptorLimit(Hostile& h) {
  SimProcess sim;
  ASSERT_TRUE(sim.ready()) << sim.log();
  // Room for two more descriptors: most peers meet a host that has none left.
  const rlim_t limit = static_cast<rlim_t>(openDescriptorsOf(sim.pid()) + 2);
  const rlimit few{limit, limit};
  ASSERT_EQ(prlimit(sim.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<int> peers;
  for (int i = 0; i < 10; ++i) {
    const int peer = connectToHost(h.runtime);
    ASSERT_GE(peer, 0);
    peers.push_back(peer);
  }
  const long before = cpuTicks(sim.pid());
  std::this_thread::sleep_for(2s);
  const long used = cpuTicks(sim.pid()) - before;
  EXPECT_LE(used, sysconf(_SC_CLK_TCK) / 5) << "ticks of CPU time in 2 s";
  for (int peer : peers) close(peer);
  expectAnswersWithin2s(sim);
}

// In a private mount namespace: a full tmpfs as the runtime directory,
// before anyone has made the block, and with a sparse block left in it.
// Returns the child's wait status; 77 when no namespace can be made here.
int onFullTmpfs(const fs::path& where, bool sparseBlockFirst, const std::function<int()>& use) {
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", where.c_str(), "tmpfs", 0, "size=4k,mode=0700") != 0) {
      _exit(77);
    }
    if (sparseBlockFirst) {
      const int block = open((where / "Oculatra.section").c_str(), O_RDWR | O_CREAT, 0600);
      if (block < 0 || ftruncate(block, 1024) != 0) _exit(78);
      close(block);
    }
    const int fill = open((where / "fill").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string page(4096, 'f');
    while (write(fill, page.data(), page.size()) > 0) {
    }
    close(fill);
    setenv("XDG_RUNTIME_DIR", where.c_str(), 1);
    _exit(use());
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void fullTmpfsOnFirstUse(Hostile& h) {
  for (const bool sparseBlockFirst : {false, true}) {
    const fs::path where = h.scratch / (sparseBlockFirst ? "sparse" : "fresh");
    fs::create_directory(where);
    const int client = onFullTmpfs(where, sparseBlockFirst, [] { return int(PingCamera()); });
    if (WIFEXITED(client) && WEXITSTATUS(client) == 77) GTEST_SKIP() << "no mount namespace";
    EXPECT_FALSE(WIFSIGNALED(client)) << "killed by signal " << WTERMSIG(client);
    EXPECT_TRUE(WIFEXITED(client) && WEXITSTATUS(client) == STATUS_HOST_NOT_RUNNING);
    const int host = onFullTmpfs(where, sparseBlockFirst, [&] {
      const ProcessResult run = runProgram({OCULATRA_SIM_PATH, "--output-dir", h.scratch});
      return run.signal != 0 ? 100 + run.signal : run.exitCode;
    });
    EXPECT_TRUE(WIFEXITED(host) && WEXITSTATUS(host) == 1) << "host: " << host;
  }
}

void plantedPictureNames(Hostile& h) {
  const fs::path pictures = h.scratch / "pictures";
  const fs::path elsewhere = h.scratch / "elsewhere";
  fs::create_directories(pictures);
  fs::create_directories(elsewhere);
  fs::permissions(pictures, fs::perms::all);  // anyone may write here
  std::ofstream(elsewhere / "victim") << "victim";
  std::ofstream(pictures / "IMG_0003.jpg") << "earlier";
  fs::create_symlink(elsewhere / "created-through-a-link", pictures / "IMG_0001.jpg");
  fs::create_symlink(elsewhere / "victim", pictures / "IMG_0002.jpg");

  SimProcess sim({"--output-dir", pictures.string(), "--save-delay", "0"});
  ASSERT_TRUE(sim.ready()) << sim.log();
  char path[260] = "";
  ASSERT_EQ(ReleaseShutter(5, path, sizeof path), STATUS_OK);
  EXPECT_EQ(fs::path(path), pictures / "IMG_0004.jpg");
  EXPECT_EQ(fileContents(path).substr(0, 2), "\xFF\xD8");
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere / "created-through-a-link")));
  EXPECT_EQ(fileContents(elsewhere / "victim"), "victim");
  EXPECT_EQ(fileContents(pictures / "IMG_0003.jpg"), "earlier");
  EXPECT_TRUE(fs::is_symlink(pictures / "IMG_0001.jpg"));
}

void danglingWebcamLinkAcrossFilesystems(Hostile& h) {
  char tmpl[] = "/dev/shm/oculatra-pictures-XXXXXX";
  struct stat shm, work;
  if (stat("/dev/shm", &shm) != 0 || stat(h.scratch.c_str(), &work) != 0 ||
      shm.st_dev == work.st_dev || mkdtemp(tmpl) == nullptr) {
    GTEST_SKIP() << "no second filesystem";
  }
  const fs::path pictures = tmpl;
  fs::create_symlink(h.scratch / "nowhere.jpg", h.scratch / "webcam.jpg");
  SimProcess sim({"--output-dir", pictures.string(), "--save-delay", "0"});
  ASSERT_TRUE(sim.ready()) << sim.log();
  const ProcessResult run = runProgram({OCULATRA_TOOL_PATH, "-w", "2", "-i", "0"}, h.scratch);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  std::size_t renamed = 0;
  for (std::size_t at = run.out.find("Image renamed"); at != std::string::npos;
       at = run.out.find("Image renamed", at + 1)) {
    ++renamed;
  }
  EXPECT_EQ(renamed, 2u) << run.out;
  EXPECT_FALSE(fs::is_symlink(h.scratch / "webcam.jpg"));
  EXPECT_EQ(fileContents(h.scratch / "webcam.jpg").substr(0, 2), "\xFF\xD8");
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.scratch / "nowhere.jpg")));
  EXPECT_TRUE(fs::is_empty(pictures)) << "both pictures moved";
  fs::remove_all(pictures);
}

// Runs `body` in a child process as `user`, its output into `output`;
// returns the child's wait status.
int runAsUser(uid_t user, const fs::path& output, const std::function<int()>& body) {
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out, 1);
    dup2(out, 2);
    if (setgid(user) != 0 || setuid(user) != 0) _exit(99);
    _exit(body());
  }
  close(out);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Another user made the fallback runtime directory of ours before we did
// (where XDG_RUNTIME_DIR is of no use). The host says what is wrong and what
// helps; the library stays silent and reports the host not running.
void foreignFallbackRuntimeDirectory(Hostile& h) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  constexpr uid_t kVictim = 4242;
  constexpr uid_t kOther = 65534;
  const fs::path fallback = "/tmp/oculatra-" + std::to_string(kVictim);
  std::error_code ignored;
  fs::remove_all(fallback, ignored);
  ASSERT_EQ(mkdir(fallback.c_str(), 0755), 0);
  ASSERT_EQ(chown(fallback.c_str(), kOther, kOther), 0);
  // The victim runs its own copy of the host: the build tree may be closed to it.
  fs::permissions(h.scratch, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  const fs::path sim = h.scratch / "OculatraSim";
  fs::copy_file(OCULATRA_SIM_PATH, sim);

  const int host = runAsUser(kVictim, h.scratch / "host.out", [&] {
    execl(sim.c_str(), sim.c_str(), "--output-dir", "/tmp", static_cast<char*>(nullptr));
    return 127;
  });
  const std::string said = fileContents(h.scratch / "host.out");
  EXPECT_TRUE(WIFEXITED(host) && WEXITSTATUS(host) == 1) << said;
  for (const std::string& part : {fallback.string(), std::string("uid 65534"),
                                  std::string("mode 0755"), std::string("XDG_RUNTIME_DIR")}) {
    EXPECT_NE(said.find(part), std::string::npos) << part << " in: " << said;
  }
  const int client = runAsUser(kVictim, h.scratch / "client.out", [] { return int(PingCamera()); });
  EXPECT_TRUE(WIFEXITED(client) && WEXITSTATUS(client) == STATUS_HOST_NOT_RUNNING);
  EXPECT_EQ(fileContents(h.scratch / "client.out"), "");
  fs::remove_all(fallback, ignored);
}

struct HostileRow {
  const char* name;
  void (*run)(Hostile&);
};

const HostileRow kRows[] = {
    {"SilentPeer", silentPeer},
    {"PeerSendingOneByteASecond", dribblingPeer},
    {"TenIdlePeersAtTheDescriptorLimit", idlePeersAtTheDescriptorLimit},
    {"FullTmpfsOnFirstUse", fullTmpfsOnFirstUse},
    {"LinksAndFilesPlantedAtTheNextPictureNames", plantedPictureNames},
    {"DanglingWebcamLinkWithPicturesOnAnotherFilesystem", danglingWebcamLinkAcrossFilesystems},
    {"ForeignFallbackRuntimeDirectory", foreignFallbackRuntimeDirectory},
};

class HostileConditions : public ::testing::TestWithParam<HostileRow> {};

TEST_P(HostileConditions, HostAndClientsHold) {
  Hostile h;
  GetParam().run(h);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileConditions, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<HostileRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace oculatra::testing
