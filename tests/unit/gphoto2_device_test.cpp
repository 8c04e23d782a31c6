// The real host's camera device against scripted workers: each row's worker
// misbehaves as a camera or libgphoto2 can make it, and the device must keep
// the camera answering, replace the worker, and keep its settings.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gphoto2_device.h"
#include "posix_ipc.h"
#include "recording_log.h"

namespace oculatra::gphoto2 {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What a scripted worker leaves for the test to read: one line per event.
struct Trace {
  fs::path dir = fs::temp_directory_path() /
                 ("oculatra-worker-test-" + std::to_string(std::random_device{}()));
  Trace() { fs::create_directories(dir); }
  ~Trace() { fs::remove_all(dir); }
  void add(const std::string& line) const {
    std::ofstream(dir / "trace", std::ios::app) << line << "\n";
  }
  std::string read() const {
    std::ifstream in(dir / "trace");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // True once per trace: the first worker of a row misbehaves, the next do not.
  bool first() const {
    const int fd = open((dir / "first").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }
};

void answer(int fd, Op op, Answer result, const std::string& note = {},
            const std::vector<std::pair<std::string, FileOrigin>>& files = {}) {
  WorkerAnswer a{};
  a.op = op;
  a.answer = result;
  a.fileCount = static_cast<std::uint32_t>(files.size());
  std::snprintf(a.note, sizeof a.note, "%s", note.c_str());
  std::snprintf(a.model, sizeof a.model, "Scripted Camera");
  posix::sendAll(fd, &a, sizeof a);
  for (const auto& [path, origin] : files) {
    FileHeader header{};
    header.size = static_cast<std::uint32_t>(path.size());
    header.origin = origin;
    std::snprintf(header.cameraPath, sizeof header.cameraPath, "%s", path.c_str());
    posix::sendAll(fd, &header, sizeof header);
    posix::sendAll(fd, path.data(), path.size());  // the bytes: the name, for the test
  }
}

// A worker that serves every request well, unless `misbehave` takes it.
using Misbehaviour = std::function<bool(int fd, const WorkerRequest&)>;

[[noreturn]] void scriptedWorker(int fd, const Trace& trace, const Misbehaviour& misbehave) {
  const bool first = trace.first();
  for (;;) {
    WorkerRequest r{};
    if (!posix::receiveAll(fd, &r, sizeof r)) {
      trace.add("closed");
      _exit(0);
    }
    trace.add("op " + std::to_string(int(r.op)) + " " + std::to_string(r.argument) + " shutter " +
              std::to_string(r.shutter) +
              (r.op == Op::Delete ? std::string(" ") + r.cameraPath : ""));
    if (first && misbehave && misbehave(fd, r)) continue;
    switch (r.op) {
      case Op::Open:
        answer(fd, r.op, Answer::Done, "camera 'Scripted Camera' on usb:");
        break;
      case Op::Capture:
        answer(fd, r.op, Answer::Done, {},
               {{"/D/OLD_0001.JPG", FileOrigin::Earlier},
                {"/D/IMG_0002.NEF", FileOrigin::ThisRelease},
                {"/D/IMG_0002.JPG", FileOrigin::ThisRelease}});
        break;
      default:
        answer(fd, r.op, Answer::Done);
    }
  }
}

// What the device brought, in order.
struct News {
  std::vector<host::CapturedPicture> captured;
  std::vector<host::BodyShot> bodyShots;
};

// Services the device as the host's loop does, until `done` or 5 s.
bool serviceUntil(Gphoto2Device& device, const std::function<bool()>& done, News* news = nullptr) {
  const auto until = Clock::now() + 5s;
  while (!done() && Clock::now() < until) {
    std::vector<pollfd> fds;
    for (const int fd : device.eventFds()) fds.push_back({fd, POLLIN, 0});
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(device.wakeAt(), Clock::now()) - Clock::now());
    poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(wait.count(), 50)));
    host::DeviceNews got = device.service(Clock::now());
    if (news == nullptr) continue;
    if (got.capture) news->captured.push_back(std::move(*got.capture));
    for (host::BodyShot& shot : got.bodyShots) news->bodyShots.push_back(std::move(shot));
  }
  return done();
}

struct Fixture {
  explicit Fixture(Misbehaviour misbehave = {}, DeviceOptions options = quick(),
                   std::unique_ptr<Hotplug> hotplug = nullptr)
      : device(
            options, [this, misbehave](int fd) { scriptedWorker(fd, trace, misbehave); }, log,
            std::move(hotplug)) {}

  // Short timeouts; no idle checks for body shots unless a test asks.
  static DeviceOptions quick() {
    DeviceOptions options;
    options.settingTimeout = 200ms;
    options.closeTimeout = 300ms;
    options.eventInterval = 1h;
    return options;
  }
  bool serviceUntil(const std::function<bool()>& done) {
    return gphoto2::serviceUntil(device, done, &news);
  }
  bool ready() {
    return serviceUntil([this] { return device.state() == host::DeviceState::Ready; });
  }

  Trace trace;  // before the device: its workers write into it until the end
  host::RecordingLog log;
  Gphoto2Device device;
  News news;
  std::vector<host::CapturedPicture>& captured = news.captured;
};

TEST(Gphoto2Device, ServesAWellBehavedWorker) {
  Fixture f;
  ASSERT_TRUE(f.ready());
  EXPECT_TRUE(f.device.setShutter(3));
  ASSERT_TRUE(f.device.startCapture());
  EXPECT_EQ(f.device.state(), host::DeviceState::Busy);
  ASSERT_TRUE(f.serviceUntil([&] { return !f.captured.empty(); }));
  const host::CapturedPicture& got = f.captured.front();
  ASSERT_EQ(got.outcome, host::CapturedPicture::Outcome::Downloaded);
  EXPECT_EQ(got.picture.cameraPath, "/D/IMG_0002.JPG");
  EXPECT_EQ(std::string(got.picture.bytes.begin(), got.picture.bytes.end()), "/D/IMG_0002.JPG");
  EXPECT_EQ(got.picture.extension, ".jpg");
  ASSERT_EQ(got.beside.size(), 1u);
  EXPECT_EQ(got.beside[0].cameraPath, "/D/IMG_0002.NEF");
  ASSERT_EQ(got.earlier.size(), 1u);
  EXPECT_EQ(got.earlier[0].cameraPath, "/D/OLD_0001.JPG");
  // Deleted from the camera only when the host says the file is safe.
  EXPECT_EQ(f.trace.read().find("op 6"), std::string::npos);
  f.device.removeFromCamera(got.picture);
  EXPECT_NE(f.trace.read().find("op 6 0 shutter 3 /D/IMG_0002.JPG"), std::string::npos);
}

TEST(Gphoto2Device, ScriptedFaults) {
  const struct Row {
    const char* name;
    Misbehaviour misbehave;
    // Drives the device into the fault; returns what the device reported.
    std::function<void(Fixture&)> act;
    const char* logged;  // a line the device must log
  } rows[] = {
      {"hangs on open",
       [](int, const WorkerRequest& r) {
         if (r.op == Op::Open) pause();
         return false;
       },
       [](Fixture& f) {
         ASSERT_TRUE(
             f.serviceUntil([&] { return f.trace.read().find("op 1") != std::string::npos; }));
         EXPECT_EQ(f.device.state(), host::DeviceState::NotConnected);
         f.device.service(Clock::now() + DeviceOptions().openTimeout);  // its deadline passes
       },
       "the camera did not open in time: worker replaced"},
      {"dies while idle",
       [](int fd, const WorkerRequest& r) {
         if (r.op != Op::Open) return false;
         answer(fd, r.op, Answer::Done);
         _exit(1);
       },
       [](Fixture& f) {
         ASSERT_TRUE(f.ready());
         const pid_t first = f.device.workerPid();
         ASSERT_TRUE(f.serviceUntil([&] { return f.device.workerPid() != first; }));
       },
       "the camera worker ended: worker replaced"},
      {"dies in the middle of an answer",
       [](int fd, const WorkerRequest& r) {
         if (r.op != Op::Capture) return false;
         WorkerAnswer a{};
         posix::sendAll(fd, &a, sizeof a / 2);
         _exit(1);
       },
       [](Fixture& f) {
         ASSERT_TRUE(f.ready());
         ASSERT_TRUE(f.device.startCapture());
         ASSERT_TRUE(f.serviceUntil([&] { return !f.captured.empty(); }));
         EXPECT_EQ(f.captured[0].outcome, host::CapturedPicture::Outcome::Failed);
       },
       "the camera worker ended during the capture: worker replaced"},
      {"sends a short answer and hangs",
       [](int fd, const WorkerRequest& r) {
         if (r.op != Op::SetShutter) return false;
         WorkerAnswer a{};
         posix::sendAll(fd, &a, 10);
         pause();
         return true;
       },
       [](Fixture& f) {
         ASSERT_TRUE(f.ready());
         EXPECT_FALSE(f.device.setShutter(3));  // within its 200 ms
       },
       "the camera did not take a setting in time: worker replaced"},
      {"answers late, after it was replaced",
       [](int fd, const WorkerRequest& r) {
         if (r.op != Op::SetShutter) return false;
         std::this_thread::sleep_for(400ms);
         answer(fd, r.op, Answer::Refused);
         return true;
       },
       [](Fixture& f) {
         ASSERT_TRUE(f.ready());
         EXPECT_FALSE(f.device.setShutter(3));
         ASSERT_TRUE(f.ready());
         std::this_thread::sleep_for(400ms);   // past the old worker's late answer
         EXPECT_TRUE(f.device.setShutter(4));  // the new worker's own answer
       },
       "the camera did not take a setting in time: worker replaced"},
      {"loses the camera",
       [](int fd, const WorkerRequest& r) {
         static int times = 0;  // in the worker: the camera is lost once
         if (r.op != Op::SetAperture || times++ > 0) return false;
         answer(fd, r.op, Answer::Lost, "setting: I/O problem");
         return true;
       },
       [](Fixture& f) {
         ASSERT_TRUE(f.ready());
         EXPECT_TRUE(f.device.setShutter(3));
         EXPECT_FALSE(f.device.setAperture(1));
         EXPECT_EQ(f.device.state(), host::DeviceState::NotConnected);
       },
       "the camera is gone: looking for it again"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(row.misbehave);
    row.act(f);
    // Whatever happened, the camera comes back, with the shutter as it was set.
    ASSERT_TRUE(f.ready()) << f.log.text() << f.trace.read();
    EXPECT_TRUE(f.device.setAperture(2));
    const std::string log = f.log.text();
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    if (f.trace.read().find("op 4 3") != std::string::npos) {  // the shutter was set
      EXPECT_NE(f.trace.read().find("op 1 0 shutter 3"), std::string::npos) << f.trace.read();
    }
  }
}

// Shots taken on the camera body: the worker announces them to an idle
// check; the first check of each worker finds a RAW+JPEG pair and a JPEG.
bool bodyShotsOnFirstCheck(int fd, const WorkerRequest& r, std::chrono::milliseconds takes) {
  static bool given = false;  // in the worker
  if (r.op != Op::Events || given) return false;
  given = true;
  std::this_thread::sleep_for(takes);
  answer(fd, r.op, Answer::Done, {},
         {{"/D/BDY_0001.DNG", FileOrigin::BodyShot},
          {"/D/BDY_0001.JPG", FileOrigin::BodyShot},
          {"/D/BDY_0002.JPG", FileOrigin::BodyShot}});
  return true;
}

TEST(Gphoto2Device, HandsOverShotsTakenOnTheBodyWhileIdle) {
  DeviceOptions options = Fixture::quick();
  options.eventInterval = 10ms;
  Fixture f([](int fd, const WorkerRequest& r) { return bodyShotsOnFirstCheck(fd, r, 0ms); },
            options);
  ASSERT_TRUE(f.serviceUntil([&] { return !f.news.bodyShots.empty(); })) << f.trace.read();
  const std::vector<host::BodyShot>& shots = f.news.bodyShots;
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_EQ(shots[0].picture.cameraPath, "/D/BDY_0001.JPG");  // the JPEG is the picture
  ASSERT_EQ(shots[0].beside.size(), 1u);
  EXPECT_EQ(shots[0].beside[0].extension, ".dng");
  EXPECT_EQ(shots[1].picture.cameraPath, "/D/BDY_0002.JPG");
  EXPECT_TRUE(shots[1].beside.empty());
  // The host saved them: the camera deletes them before it is asked anything else.
  EXPECT_EQ(f.device.state(), host::DeviceState::Ready);
  f.device.removeFromCamera(shots[0].picture);
  EXPECT_NE(f.trace.read().find("op 6 0 shutter -1 /D/BDY_0001.JPG"), std::string::npos);
}

TEST(Gphoto2Device, AReleaseDuringACheckForBodyShotsWaitsForIt) {
  DeviceOptions options = Fixture::quick();
  options.eventInterval = 10ms;
  Fixture f([](int fd, const WorkerRequest& r) { return bodyShotsOnFirstCheck(fd, r, 300ms); },
            options);
  ASSERT_TRUE(f.serviceUntil([&] { return f.trace.read().find("op 7") != std::string::npos; }));
  EXPECT_EQ(f.device.state(), host::DeviceState::Ready);  // a check is no reason to refuse
  ASSERT_TRUE(f.device.startCapture());
  EXPECT_EQ(f.device.state(), host::DeviceState::Busy);
  // The body shots come first and are deleted before the capture is asked for.
  ASSERT_TRUE(f.serviceUntil([&] { return !f.news.bodyShots.empty(); }));
  EXPECT_EQ(f.trace.read().find("op 5"), std::string::npos);
  f.device.removeFromCamera(f.news.bodyShots[0].picture);
  ASSERT_TRUE(f.serviceUntil([&] { return !f.captured.empty(); }));
  EXPECT_EQ(f.captured[0].outcome, host::CapturedPicture::Outcome::Downloaded);
  const std::string trace = f.trace.read();
  EXPECT_LT(trace.find("/D/BDY_0001.JPG"), trace.find("op 5")) << trace;
}

TEST(Gphoto2Device, AWorkerThatDiesOpeningTheCameraIsStartedAgainAfterGrowingPauses) {
  Trace trace;
  host::RecordingLog log;
  Gphoto2Device device(
      Fixture::quick(),
      [&trace](int fd) {
        WorkerRequest r{};
        if (posix::receiveAll(fd, &r, sizeof r)) trace.add("open");
        _exit(1);  // as a driver that crashes on this camera does
      },
      log);
  // Two minutes of the device's time; in real time each worker only has to die.
  const Clock::time_point start = Clock::now();
  for (Clock::time_point now = start; now < start + 125s; now += 250ms) {
    device.service(now);
    if (device.workerPid() > 0) {
      device.service(now);  // a worker just started is asked to open the camera
      std::vector<pollfd> fds;
      for (const int fd : device.eventFds()) fds.push_back({fd, POLLIN, 0});
      poll(fds.data(), fds.size(), 1000);
    }
  }
  // Started at 0, 1, 3, 7, 15, 31, 63 and 123 s: pauses of 1 s doubling to 60 s.
  const std::string opens = trace.read();
  const auto count = std::count(opens.begin(), opens.end(), '\n');
  EXPECT_GE(count, 7);
  EXPECT_LE(count, 9);
  const std::string all = log.text();
  for (const char* pause : {"starts in 1 s", "starts in 32 s", "starts in 60 s"}) {
    EXPECT_NE(all.find(std::string("the camera worker ended while opening the camera: the next "
                                   "worker ") +
                       pause),
              std::string::npos)
        << all;
  }
  EXPECT_EQ(all.find("starts in 120 s"), std::string::npos) << all;
}

// Hotplug news through a pipe: a byte is a device plugged in.
struct PipeHotplug final : Hotplug {
  PipeHotplug(int readEnd) : readEnd_(readEnd) {}
  ~PipeHotplug() override { close(readEnd_); }
  int fd() const override { return readEnd_; }
  bool takeArrivals() override {
    char bytes[16];
    return read(readEnd_, bytes, sizeof bytes) > 0;
  }
  int readEnd_;
};

TEST(Gphoto2Device, OpensTheCameraWhenAUsbDeviceIsPluggedIn) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  DeviceOptions options = Fixture::quick();
  options.rescanInterval = 1h;  // only the news can bring it
  options.arrivalRetry = 10ms;
  // No camera for the first two looks: the device arrives before it can be opened.
  Fixture f(
      [](int fd, const WorkerRequest& r) {
        static int looks = 0;  // in the worker
        if (r.op != Op::Open || ++looks > 2) return false;
        answer(fd, r.op, Answer::NotConnected, "no camera detected");
        return true;
      },
      options, std::make_unique<PipeHotplug>(ends[0]));
  ASSERT_TRUE(f.serviceUntil([&] { return f.trace.read().find("op 1") != std::string::npos; }));
  ASSERT_TRUE(f.serviceUntil([&] { return f.device.wakeAt() > Clock::now() + 30min; }));
  EXPECT_EQ(f.device.state(), host::DeviceState::NotConnected);
  ASSERT_EQ(write(ends[1], "+", 1), 1);
  EXPECT_TRUE(f.ready()) << f.log.text() << f.trace.read();
  close(ends[1]);
}

TEST(Gphoto2Device, StopsItsWorkerCleanlyAndInBoundedTime) {
  for (const bool hangs : {false, true}) {
    SCOPED_TRACE(hangs ? "ignores the close" : "closes the camera");
    Trace trace;
    host::RecordingLog log;
    Clock::time_point start;
    {
      Gphoto2Device device(
          Fixture::quick(),
          [&trace, hangs](int fd) {
            scriptedWorker(fd, trace, [hangs](int socket, const WorkerRequest& r) {
              if (!hangs || r.op != Op::SetZoom) return false;
              answer(socket, r.op, Answer::Done);
              pause();  // never reads again
              return true;
            });
          },
          log);
      ASSERT_TRUE(serviceUntil(device, [&] { return device.state() == host::DeviceState::Ready; }));
      EXPECT_TRUE(device.setZoom(1));
      start = Clock::now();
    }
    // The worker hears the close and closes the camera; one that does not
    // is killed once its time is up.
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(trace.read().find("closed") != std::string::npos, !hangs) << trace.read();
  }
}

}  // namespace
}  // namespace oculatra::gphoto2
