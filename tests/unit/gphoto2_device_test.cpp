// The real host's camera device against scripted workers: each row's worker
// misbehaves as a camera or libgphoto2 can make it, and the device must keep
// the camera answering, replace the worker, keep its settings and lose no
// file the camera announced. The fixture saves what the device hands over as
// the host's core does.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera_settings.h"
#include "gphoto2_device.h"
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
  std::size_t count(const std::string& what) const {
    const std::string all = read();
    std::size_t n = 0;
    for (std::size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) {
      ++n;
    }
    return n;
  }
  // True once per trace: the first worker of a row misbehaves, the next do not.
  bool first() const {
    const int fd = open((dir / "first").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }
};

template <typename Kind>
bool is(const Request& request) {
  return std::holds_alternative<Kind>(request);
}

bool isSet(const Request& request, Control control) {
  const auto* set = std::get_if<ask::Set>(&request);
  return set != nullptr && set->control == control;
}

// The request as the trace has it: "open shutter 3", "delete /D/A.JPG /D/A.NEF".
std::string describe(const Request& request) {
  struct Describe {
    std::string operator()(const ask::Open& open) const {
      return "open shutter " + std::to_string(open.shutter);
    }
    std::string operator()(const ask::Set& set) const {
      static const char* const kNames[] = {"zoom", "shutter", "aperture"};
      return std::string(kNames[static_cast<int>(set.control)]) + " " + std::to_string(set.step);
    }
    std::string operator()(const ask::Capture& capture) const {
      return "capture" + paths(capture.deletes);
    }
    std::string operator()(const ask::Fetch& fetch) const { return "fetch " + fetch.path; }
    std::string operator()(const ask::Delete& remove) const {
      return "delete" + paths(remove.files);
    }
    std::string operator()(const ask::Events&) const { return "events"; }
    std::string operator()(const ask::Preview&) const { return "preview"; }
    std::string operator()(const ask::EndPreview&) const { return "endpreview"; }
    std::string operator()(const ask::List& list) const { return "list " + list.folder; }
    std::string operator()(const ask::Describe&) const { return "describe"; }
    std::string operator()(const ask::Configure& configure) const {
      return "configure " + configure.name + " " + configure.value;
    }
    static std::string paths(const std::vector<CardFile>& files) {
      std::string line;
      for (const CardFile& file : files) line += " " + file.path;
      return line;
    }
  };
  return std::visit(Describe{}, request);
}

void sendPart(int fd, const Part& part) {
  sendMessage(fd, encode(part), true);
}

void end(int fd, Answer answer = Answer::Done, const std::string& note = {}) {
  sendPart(fd, tell::End{answer, note});
}

// Every file of the scripted camera on its card: 42 bytes.
constexpr CardIdentity kIdentity{42};

void announced(int fd, const std::string& path, FileOrigin origin) {
  sendPart(fd, tell::Announced{path, origin});
}

// The file's bytes are its path, for the test to read back.
void fetched(int fd, int file, const std::string& path, Answer answer = Answer::Done) {
  tell::Fetched part{path, answer, {}, {}};
  if (answer == Answer::Done) {
    part.identity = kIdentity;
    if (pwrite(file, path.data(), path.size(), 0) < 0) part.answer = Answer::Failed;
  }
  sendPart(fd, part);
}

// The scripted camera's settings; its battery drains by 5 % a reading.
void describeCamera(int fd) {
  static int readings = 0;
  host::CameraSetting shutter;
  shutter.name = "shutterspeed";
  shutter.label = "Shutter Speed";
  shutter.kind = host::CameraSetting::Kind::Choice;
  shutter.choices = {"bulb", "1/100", "1", "1/10"};
  shutter.value = "1/100";
  shutter.steps = host::CameraSetting::Steps::ByChoice;
  shutter.choiceSteps = {-1, 2, 0, 1};  // longest first; bulb is no step
  host::CameraSetting iso;
  iso.name = "iso";
  iso.label = "ISO Speed";
  iso.kind = host::CameraSetting::Kind::Choice;
  iso.choices = {"100", "400", "6400"};
  iso.value = "100";
  sendPart(fd, tell::Setting{shutter});
  sendPart(fd, tell::Setting{iso});
  sendPart(fd, tell::Storage{{"SD", 1u << 30, 500}});
  sendPart(fd, tell::Described{"Scripted 50mm", std::to_string(75 - 5 * readings++) + "%"});
}

// A worker that serves every request well, unless `misbehave` takes it.
using Misbehaviour = std::function<bool(int fd, const Request&)>;

[[noreturn]] void scriptedWorker(int fd, const Trace& trace, const Misbehaviour& misbehave,
                                 bool everyWorker = false) {
  const bool first = trace.first() || everyWorker;
  for (;;) {
    Message message;
    std::optional<Request> got;
    if (receiveMessage(fd, message, true) == Received::Message) {
      got = decodeRequest(std::move(message));
    }
    if (!got) {
      trace.add("closed");
      _exit(0);
    }
    const Request& r = *got;
    trace.add(describe(r));
    if (first && misbehave && misbehave(fd, r)) continue;
    if (is<ask::Open>(r)) {
      sendPart(fd, tell::Opened{"Scripted Camera", "42"});
      end(fd, Answer::Done, "camera 'Scripted Camera' on usb:");
    } else if (const auto* capture = std::get_if<ask::Capture>(&r)) {
      announced(fd, "/D/IMG_0002.JPG", FileOrigin::Release);
      fetched(fd, capture->file.get(), "/D/IMG_0002.JPG");
      std::this_thread::sleep_for(100ms);  // the RAW comes a moment later
      announced(fd, "/D/IMG_0002.NEF", FileOrigin::Release);
      trace.add("capture ended");
      end(fd);
    } else if (const auto* fetch = std::get_if<ask::Fetch>(&r)) {
      fetched(fd, fetch->file.get(), fetch->path);
      end(fd);
    } else if (const auto* preview = std::get_if<ask::Preview>(&r)) {
      // A frame that tells which it is.
      static int frames = 0;
      const std::string frame = "\xff\xd8 frame " + std::to_string(++frames);
      const bool written = pwrite(preview->file.get(), frame.data(), frame.size(), 0) >= 0;
      if (written) sendPart(fd, tell::Frame{frame.size()});
      end(fd, written ? Answer::Done : Answer::Failed);
    } else if (const auto* remove = std::get_if<ask::Delete>(&r)) {
      for (const CardFile& file : remove->files) sendPart(fd, tell::Deleted{file.path, {}, {}});
      end(fd);
    } else if (is<ask::Describe>(r)) {
      describeCamera(fd);
      end(fd);
    } else if (const auto* configure = std::get_if<ask::Configure>(&r)) {
      // The camera lists ISO 6400 but will not take it.
      if (configure->value == "6400") {
        end(fd, Answer::Refused, "the camera took no such value: Bad parameters");
      } else {
        end(fd);
      }
    } else {
      end(fd);
    }
  }
}

std::string contentsOf(const host::PictureFile& file) {
  if (!file.contents) return std::string(file.bytes.begin(), file.bytes.end());
  std::string text(4096, '\0');
  const ssize_t n = pread(file.contents->get(), text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

// What the device brought, and how the stand-in core saved it.
struct News {
  std::vector<host::CapturedPicture> captured;
  struct Saved {
    std::string cameraPath, contents;
    long number;
    bool takenOnBody;
  };
  std::vector<Saved> saved;  // in order, release pictures among them
  std::vector<std::string> frames, liveViewProblems;
  std::vector<long> shotsSaved;         // their numbers
  std::size_t savedWhenFirstWhole = 0;  // files saved when a shot was first told whole
  long lastNumber = 0;
  bool diskFull = false;  // nothing can be saved

  // Called as soon as the device knows of a save, before the host tells anyone.
  std::function<void(const std::string& cameraPath)> afterSave;

  void save(Gphoto2Device& device, const host::PictureFile& file) {
    if (diskFull) return device.saveEnded(file, std::nullopt);
    host::ShotPlace place;
    if (file.shot) {
      place = *file.shot;
    } else {
      place.number = ++lastNumber;
      place.directoryPath = "/pictures";
      place.stem = "IMG_" + std::to_string(place.number);
    }
    saved.push_back({file.cameraPath, contentsOf(file), place.number, file.takenOnBody});
    device.saveEnded(file, place);
    if (afterSave) afterSave(file.cameraPath);
  }
  std::vector<std::string> savedPaths() const {
    std::vector<std::string> paths;
    for (const Saved& s : saved) paths.push_back(s.cameraPath);
    return paths;
  }
};

// Services the device as the host's loop does, until `done` or `limit`.
bool serviceUntil(Gphoto2Device& device, const std::function<bool()>& done, News* news = nullptr,
                  Clock::duration limit = 5s) {
  const auto until = Clock::now() + limit;
  while (!done() && Clock::now() < until) {
    std::vector<pollfd> fds;
    for (const int fd : device.eventFds()) fds.push_back({fd, POLLIN, 0});
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(device.wakeAt(), Clock::now()) - Clock::now());
    poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(wait.count(), 50)));
    host::DeviceNews got = device.service(Clock::now());
    if (news == nullptr) continue;
    if (got.capture) {
      if (got.capture->outcome == host::CapturedPicture::Outcome::Downloaded) {
        news->save(device, got.capture->picture);
      }
      news->captured.push_back(std::move(*got.capture));
    }
    for (const host::PictureFile& file : got.files) news->save(device, file);
    if (got.frame) news->frames.emplace_back(got.frame->jpeg->begin(), got.frame->jpeg->end());
    if (!got.liveViewProblem.empty()) news->liveViewProblems.push_back(got.liveViewProblem);
    if (!got.shotsSaved.empty() && news->shotsSaved.empty()) {
      news->savedWhenFirstWhole = news->saved.size();
    }
    for (const host::ShotPlace& place : got.shotsSaved) news->shotsSaved.push_back(place.number);
  }
  return done();
}

struct Fixture {
  // `everyWorker`: each worker misbehaves, not the first alone.
  explicit Fixture(Misbehaviour misbehave = {}, DeviceOptions options = quick(),
                   std::unique_ptr<Hotplug> hotplug = nullptr, bool everyWorker = false)
      : device(
            options,
            [this, misbehave, everyWorker](int fd) {
              scriptedWorker(fd, trace, misbehave, everyWorker);
            },
            log, std::move(hotplug)) {}

  // Short timeouts; no idle checks for body shots unless a test asks.
  static DeviceOptions quick() {
    DeviceOptions options;
    options.settingTimeout = 200ms;
    options.closeTimeout = 300ms;
    options.eventInterval = 1h;
    options.deleteQuiet = 0ms;
    return options;
  }
  bool serviceUntil(const std::function<bool()>& done, Clock::duration limit = 5s) {
    return gphoto2::serviceUntil(device, done, &news, limit);
  }
  bool ready() {
    return serviceUntil([this] { return device.state() == host::DeviceState::Ready; });
  }
  bool settled() {
    return serviceUntil([this] { return device.ledger().empty(); });
  }

  Trace trace;  // before the device: its workers write into it until the end
  host::RecordingLog log;
  Gphoto2Device device;
  News news;
  std::vector<host::CapturedPicture>& captured = news.captured;
};

TEST(Gphoto2Device, ReportsThePictureAtOnceAndItsRawBesideItThenDeletesBoth) {
  DeviceOptions options = Fixture::quick();
  options.eventInterval = 3s;  // no check before the device's clock is moved on
  Fixture f({}, options);
  ASSERT_TRUE(f.ready());
  EXPECT_TRUE(f.device.setShutter(3));
  ASSERT_TRUE(f.device.startCapture());
  EXPECT_EQ(f.device.state(), host::DeviceState::Busy);
  ASSERT_TRUE(f.serviceUntil([&] { return !f.captured.empty(); }));
  // Handed over before the camera is done announcing the capture's files.
  EXPECT_EQ(f.trace.count("capture ended"), 0u) << f.trace.read();
  const host::CapturedPicture& got = f.captured.front();
  ASSERT_EQ(got.outcome, host::CapturedPicture::Outcome::Downloaded);
  EXPECT_EQ(got.picture.cameraPath, "/D/IMG_0002.JPG");
  EXPECT_EQ(got.picture.extension, ".jpg");
  EXPECT_EQ(f.device.state(), host::DeviceState::Ready);  // the next release is taken
  ASSERT_TRUE(f.settled()) << f.log.text() << f.trace.read();
  ASSERT_EQ(f.news.saved.size(), 2u);
  EXPECT_EQ(f.news.saved[0].contents, "/D/IMG_0002.JPG");
  EXPECT_EQ(f.news.saved[1].cameraPath, "/D/IMG_0002.NEF");
  EXPECT_EQ(f.news.saved[1].number, f.news.saved[0].number);  // beside its JPEG
  // Deleted once both are saved, in one request.
  EXPECT_EQ(f.trace.count("delete /D/IMG_0002.JPG /D/IMG_0002.NEF"), 1u) << f.trace.read();
  // Whole once both are saved and the camera's events were read after its
  // last news settled (the next check, on the device's clock): told once.
  EXPECT_TRUE(f.device.service(Clock::now()).shotsSaved.empty());
  for (int turn = 0; turn < 200 && f.news.shotsSaved.empty(); ++turn) {
    const host::DeviceNews later =
        f.device.service(Clock::now() + options.eventInterval + ShotLedger::kShotSettle);
    for (const host::ShotPlace& place : later.shotsSaved) f.news.shotsSaved.push_back(place.number);
    std::this_thread::sleep_for(5ms);  // the scripted worker's answer to the check
  }
  EXPECT_EQ(f.news.shotsSaved, std::vector<long>{f.news.saved[0].number}) << f.trace.read();
  EXPECT_EQ(f.trace.count("events"), 1u) << "told after a check, not before";
  if (f.news.savedWhenFirstWhole != 0) {
    EXPECT_EQ(f.news.savedWhenFirstWhole, 2u) << "told before its RAW was saved";
  }
  EXPECT_TRUE(f.device.service(Clock::now() + 2h).shotsSaved.empty());
}

TEST(Gphoto2Device, ReleasesWithoutAPauseCarryTheDeletesOfThoseBefore) {
  DeviceOptions options = Fixture::quick();
  options.deleteBacklog = 1;  // a card that never gets an idle moment
  Fixture f({}, options);
  ASSERT_TRUE(f.ready());
  ASSERT_TRUE(f.device.startCapture());
  ASSERT_TRUE(f.serviceUntil([&] { return !f.captured.empty(); }));
  ASSERT_TRUE(f.device.startCapture());  // while the first waits for its RAW
  ASSERT_TRUE(f.serviceUntil([&] { return f.captured.size() == 2; }));
  EXPECT_EQ(f.trace.count("capture /D/IMG_0002.JPG\n"), 1u) << f.trace.read();
  ASSERT_TRUE(f.settled()) << f.trace.read();
}

TEST(Gphoto2Device, DescribesTheCameraAsItSaysAndSetsByNameOrByStep) {
  Fixture f;
  ASSERT_TRUE(f.serviceUntil([&] { return f.device.describe().has_value(); }));
  host::CameraDescription camera = *f.device.describe();
  EXPECT_EQ((std::vector<std::string>{camera.model, camera.serial, camera.lens, camera.battery}),
            (std::vector<std::string>{"Scripted Camera", "42", "Scripted 50mm", "75%"}));
  EXPECT_EQ(camera.batteryPercent, 75);
  ASSERT_EQ(camera.storages.size(), 1u);
  EXPECT_EQ(camera.storages[0].freeBytes, std::uint64_t{1} << 30);
  EXPECT_EQ(camera.storages[0].shotsLeft, 500);
  // By name through the camera's configuration; by step where the block's steps reach.
  EXPECT_TRUE(f.device.setSetting("iso", "400"));
  EXPECT_EQ(host::findSetting(*f.device.describe(), "iso")->value, "400");
  EXPECT_TRUE(f.device.setSetting("shutterspeed", "1/10"));
  // By step through the block: its label at once.
  EXPECT_TRUE(f.device.setShutter(0));
  EXPECT_EQ(host::findSetting(*f.device.describe(), "shutterspeed")->value, "1");
  EXPECT_EQ(f.device.setSetting("iso", "6400").refusal,
            "the camera took no such value: Bad parameters");
  EXPECT_EQ(f.device.setSetting("iso", "200").refusal, "'200' is not one of iso's choices");
  EXPECT_EQ(f.device.setSetting("flash", "on").refusal, "no setting named flash");
  EXPECT_EQ(f.trace.count("configure iso 400"), 1u);
  EXPECT_EQ(f.trace.count("shutter 1"), 1u);
  EXPECT_EQ(f.trace.count("configure iso 200"), 0u);  // refused before the camera
  // A body whose configuration has no bulb control refuses one before the camera.
  EXPECT_FALSE(camera.bulb);
  EXPECT_EQ(f.device.startBulb(std::chrono::seconds(2)), "This camera has no bulb");
  EXPECT_EQ(f.device.state(), host::DeviceState::Ready);
  // A capture drains the battery: read again, a new version.
  const std::uint64_t before = f.device.descriptionVersion();
  ASSERT_TRUE(f.device.startCapture());
  ASSERT_TRUE(f.serviceUntil([&] {
    return f.device.describe() && f.device.describe()->batteryPercent < 75 &&
           f.device.descriptionVersion() > before;
  })) << f.trace.read()
      << f.log.text();
}

TEST(Gphoto2Device, ACameraWhoseSettingsKillTheWorkerIsStillUsedAndNotReadAgain) {
  const Misbehaviour diesDescribing = [](int, const Request& r) {
    if (is<ask::Describe>(r)) _exit(1);
    return false;
  };
  Fixture f(diesDescribing, Fixture::quick(), nullptr, true);
  ASSERT_TRUE(f.serviceUntil(
      [&] { return f.log.text().find("its settings are not read again") != std::string::npos; }));
  ASSERT_TRUE(f.ready());
  ASSERT_TRUE(f.device.startCapture());
  ASSERT_TRUE(f.serviceUntil([&] { return !f.captured.empty(); }));
  ASSERT_TRUE(f.settled());
  EXPECT_EQ(f.trace.count("describe"), 1u) << f.trace.read();
  // It says what it knows: which camera it is, without settings.
  ASSERT_TRUE(f.device.describe());
  EXPECT_EQ(f.device.describe()->model, "Scripted Camera");
  EXPECT_TRUE(f.device.describe()->settings.empty());
}

TEST(Gphoto2Device, ScriptedFaults) {
  const struct Row {
    const char* name;
    Misbehaviour misbehave;
    // Drives the device into the fault.
    std::function<void(Fixture&)> act;
    const char* logged;        // a line the device must log
    bool shutterKept = false;  // the shutter was set, and is set again on the new worker
  } rows[] = {
      {"hangs on open",
       [](int, const Request& r) {
         if (is<ask::Open>(r)) pause();
         return false;
       },
       [](Fixture& f) {
         ASSERT_TRUE(
             f.serviceUntil([&] { return f.trace.read().find("open") != std::string::npos; }));
         EXPECT_EQ(f.device.state(), host::DeviceState::NotConnected);
         f.device.service(Clock::now() + DeviceOptions().openTimeout);  // its deadline passes
       },
       "the camera did not open in time: worker replaced"},
      {"dies while idle",
       [](int fd, const Request& r) {
         if (!is<ask::Describe>(r)) return false;  // the last request after the camera opened
         end(fd);
         _exit(1);
       },
       [](Fixture& f) {
         ASSERT_TRUE(f.serviceUntil(
             [&] { return f.log.text().find("worker replaced") != std::string::npos; }));
       },
       "the camera worker ended: worker replaced"},
      {"dies in the middle of a capture",
       [](int fd, const Request& r) {
         if (!is<ask::Capture>(r)) return false;
         announced(fd, "/D/IMG_0002.JPG", FileOrigin::Release);
         _exit(1);
       },
       [](Fixture& f) {
         ASSERT_TRUE(f.ready());
         ASSERT_TRUE(f.device.startCapture());
         ASSERT_TRUE(f.serviceUntil([&] { return !f.captured.empty(); }));
         EXPECT_EQ(f.captured[0].outcome, host::CapturedPicture::Outcome::Failed);
         // The picture it announced is owed: the next worker fetches it.
         ASSERT_TRUE(f.serviceUntil([&] { return !f.news.saved.empty(); }));
         EXPECT_EQ(f.news.saved[0].cameraPath, "/D/IMG_0002.JPG");
       },
       "the camera worker ended during the capture: worker replaced"},
      {"sends a bad message",
       [](int fd, const Request& r) {
         if (!isSet(r, Control::Shutter)) return false;
         const char garbage[] = "not a message";
         send(fd, garbage, sizeof garbage, 0);
         pause();
         return true;
       },
       [](Fixture& f) {
         ASSERT_TRUE(f.ready());
         EXPECT_FALSE(f.device.setShutter(3));
       },
       "the camera worker sent a bad message: worker replaced"},
      {"answers a setting late, after it was replaced",
       [](int fd, const Request& r) {
         if (!isSet(r, Control::Shutter)) return false;
         std::this_thread::sleep_for(400ms);
         end(fd, Answer::Refused);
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
       [](int fd, const Request& r) {
         static int times = 0;  // in the worker: the camera is lost once
         if (!isSet(r, Control::Aperture) || times++ > 0) return false;
         end(fd, Answer::Lost, "setting: I/O problem");
         return true;
       },
       [](Fixture& f) {
         ASSERT_TRUE(f.ready());
         EXPECT_TRUE(f.device.setShutter(3));
         EXPECT_FALSE(f.device.setAperture(1));
         EXPECT_EQ(f.device.state(), host::DeviceState::NotConnected);
       },
       "the camera is gone: looking for it again", true},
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
    if (row.shutterKept) {
      EXPECT_GE(f.trace.count("open shutter 3"), 1u) << f.trace.read();
    }
  }
}

// Shots taken on the camera body, announced to an idle check: the first
// check of the first worker finds `count` shots, RAW+JPEG pairs.
Misbehaviour bodyShotsOnFirstCheck(int count, std::chrono::milliseconds takes = 0ms) {
  return [count, takes](int fd, const Request& r) {
    static bool given = false;  // in the worker
    if (!is<ask::Events>(r) || given) return false;
    given = true;
    std::this_thread::sleep_for(takes);
    for (int i = 1; i <= count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/D/BDY_%04d", i);
      announced(fd, std::string(name) + ".JPG", FileOrigin::Body);
      announced(fd, std::string(name) + ".DNG", FileOrigin::Body);
    }
    end(fd);
    return true;
  };
}

TEST(Gphoto2Device, ABurstOfBodyShotsIsSavedWholeInOrderAndDeletedInBoundedBatches) {
  DeviceOptions options = Fixture::quick();
  options.eventInterval = 10ms;
  Fixture f(bodyShotsOnFirstCheck(150), options);
  ASSERT_TRUE(f.serviceUntil([&] { return f.news.saved.size() == 300; })) << f.log.text();
  ASSERT_TRUE(f.settled());
  for (int i = 0; i < 150; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/D/BDY_%04d", i + 1);
    EXPECT_EQ(f.news.saved[2 * i].cameraPath, std::string(name) + ".JPG");
    EXPECT_EQ(f.news.saved[2 * i].number, i + 1);
    EXPECT_EQ(f.news.saved[2 * i + 1].number, i + 1);  // the RAW beside its JPEG
    EXPECT_TRUE(f.news.saved[2 * i].takenOnBody);
  }
  // Every file deleted once, at most kMaxDeletes in one request.
  EXPECT_EQ(f.trace.count("/D/BDY_"), 600u);  // fetched once, deleted once
  const std::string trace = f.trace.read();
  for (std::size_t at = trace.find("delete"); at != std::string::npos;
       at = trace.find("delete", at + 1)) {
    const std::string line = trace.substr(at, trace.find('\n', at) - at);
    EXPECT_LE(std::count(line.begin(), line.end(), '/') / 2, long(kMaxDeletes));
  }
}

TEST(Gphoto2Device, AReleaseDuringACheckForBodyShotsWaitsForIt) {
  DeviceOptions options = Fixture::quick();
  options.eventInterval = 10ms;
  Fixture f(bodyShotsOnFirstCheck(1, 300ms), options);
  ASSERT_TRUE(f.serviceUntil([&] { return f.trace.count("events") > 0; }));
  EXPECT_EQ(f.device.state(), host::DeviceState::Ready);  // a check is no reason to refuse
  ASSERT_TRUE(f.device.startCapture());
  EXPECT_EQ(f.device.state(), host::DeviceState::Busy);
  ASSERT_TRUE(f.serviceUntil([&] { return !f.captured.empty(); }));
  EXPECT_EQ(f.captured[0].outcome, host::CapturedPicture::Outcome::Downloaded);
  ASSERT_TRUE(f.settled());
  // The release comes first; the body shots after it, all saved.
  EXPECT_EQ(f.news.savedPaths(), (std::vector<std::string>{"/D/IMG_0002.JPG", "/D/BDY_0001.JPG",
                                                           "/D/BDY_0001.DNG", "/D/IMG_0002.NEF"}));
}

TEST(Gphoto2Device, AReleaseThatCannotStartInTimeFailsAndIsNeverTakenLater) {
  DeviceOptions options = Fixture::quick();
  options.eventInterval = 10ms;
  options.releaseStartLimit = 300ms;
  // The check for body shots takes 1.5 s: longer than the release may wait.
  Fixture f(bodyShotsOnFirstCheck(1, 1500ms), options);
  ASSERT_TRUE(f.serviceUntil([&] { return f.trace.count("events") > 0; }));
  ASSERT_TRUE(f.device.startCapture());
  const auto asked = Clock::now();
  ASSERT_TRUE(f.serviceUntil([&] { return !f.captured.empty(); }));
  EXPECT_LT(Clock::now() - asked, 1s) << "failed at its limit, not when the worker was free";
  EXPECT_EQ(f.captured[0].outcome, host::CapturedPicture::Outcome::Failed);
  EXPECT_NE(f.captured[0].note.find("no picture was taken"), std::string::npos);
  EXPECT_EQ(f.device.state(), host::DeviceState::Ready);
  ASSERT_TRUE(f.settled());
  EXPECT_EQ(f.trace.count("capture"), 0u) << f.trace.read();
}

TEST(Gphoto2Device, AReleaseWaitingWhenTheCameraGoesAwayFailsAtOnce) {
  DeviceOptions options = Fixture::quick();
  options.eventInterval = 10ms;
  options.releaseStartLimit = 20s;
  // The check for body shots loses the camera after 300 ms, a release waiting behind it.
  Fixture f(
      [](int fd, const Request& r) {
        if (!is<ask::Events>(r)) return false;
        std::this_thread::sleep_for(300ms);
        end(fd, Answer::Lost, "events: I/O problem");
        return true;
      },
      options);
  ASSERT_TRUE(f.serviceUntil([&] { return f.trace.count("events") > 0; }));
  ASSERT_TRUE(f.device.startCapture());
  const auto asked = Clock::now();
  ASSERT_TRUE(f.serviceUntil([&] { return !f.captured.empty(); }));
  EXPECT_LT(Clock::now() - asked, 2s) << "failed when the camera went, not at its limit";
  EXPECT_EQ(f.captured[0].outcome, host::CapturedPicture::Outcome::Failed);
  EXPECT_EQ(f.trace.count("capture"), 0u) << f.trace.read();
}

TEST(Gphoto2Device, ADownloadIsGivenTheTimeItsSizeNeedsAndNoMore) {
  const struct Row {
    const char* what;
    std::uint64_t size;               // as the worker gives it before the download
    std::chrono::milliseconds takes;  // the first worker's download
    bool replaced;
  } rows[] = {
      // 40 MB at 10 MB/s may take 4.3 s: alive all along, without a part.
      {"a big file, slow but downloading", 40 << 20, 1500ms, false},
      // 1,000 bytes may take 0.3 s: a worker that hangs on it is replaced then.
      {"a small file that hangs", 1000, 4000ms, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DeviceOptions options = Fixture::quick();
    options.eventInterval = 10ms;
    options.transferTimeout = 500ms;  // what a download of a size not known gets
    options.downloadGrace = 300ms;
    options.slowestTransfer = 10 << 20;
    const Misbehaviour body = bodyShotsOnFirstCheck(1);
    Fixture f(
        [&row, body](int fd, const Request& r) {
          if (is<ask::Events>(r)) return body(fd, r);
          if (!is<ask::Fetch>(r)) return false;
          const ask::Fetch& fetch = std::get<ask::Fetch>(r);
          tell::Downloading starts;
          starts.size = row.size;
          sendPart(fd, starts);
          std::this_thread::sleep_for(row.takes);
          fetched(fd, fetch.file.get(), fetch.path);
          end(fd);
          return true;
        },
        options);
    const auto start = Clock::now();
    ASSERT_TRUE(f.serviceUntil([&] { return f.news.saved.size() == 2; })) << f.log.text();
    const bool replaced = f.log.text().find("worker replaced") != std::string::npos;
    EXPECT_EQ(replaced, row.replaced) << f.log.text();
    if (row.replaced) {
      EXPECT_LT(Clock::now() - start, 3s) << "replaced at its own deadline";
    }
  }
}

TEST(Gphoto2Device, AReleaseDuringDeletesStopsThemAndTheyGoOnAfter) {
  DeviceOptions options = Fixture::quick();
  options.eventInterval = 10ms;
  // Each delete takes 200 ms; a worker stops between two when the host asks.
  Misbehaviour slowDeletes = [](int fd, const Request& r) {
    if (is<ask::Events>(r)) return bodyShotsOnFirstCheck(3)(fd, r);
    if (!is<ask::Delete>(r)) return false;
    bool yielded = false;
    for (const CardFile& file : std::get<ask::Delete>(r).files) {
      pollfd next{fd, POLLIN, 0};
      yielded = yielded || poll(&next, 1, 0) > 0;
      if (!yielded) std::this_thread::sleep_for(200ms);
      sendPart(fd, tell::Deleted{file.path, yielded ? Answer::Busy : Answer::Done, {}});
    }
    end(fd);
    return true;
  };
  Fixture f(slowDeletes, options);
  ASSERT_TRUE(f.serviceUntil([&] { return f.trace.count("delete") > 0; })) << f.log.text();
  ASSERT_TRUE(f.device.startCapture());
  ASSERT_TRUE(f.serviceUntil([&] { return !f.captured.empty(); }));
  ASSERT_TRUE(f.settled()) << f.trace.read();
  // The capture came after one delete, not after all six.
  const std::string trace = f.trace.read();
  EXPECT_LT(trace.find("capture"), trace.rfind("delete")) << trace;
  ASSERT_EQ(f.news.saved.size(), 8u);
  const auto picture = std::find_if(f.news.saved.begin(), f.news.saved.end(), [](const auto& s) {
    return s.cameraPath == "/D/IMG_0002.JPG";
  });
  ASSERT_NE(picture, f.news.saved.end());
  EXPECT_EQ(picture->contents, "/D/IMG_0002.JPG");  // downloaded into its own file
}

TEST(Gphoto2Device, ASavedFileLeavesTheOwedOnDiskBeforeItsSaveIsTold) {
  Trace trace;
  const fs::path state = trace.dir / "state";
  DeviceOptions options = Fixture::quick();
  options.eventInterval = 10ms;
  options.stateDir = state.string();
  Fixture f(bodyShotsOnFirstCheck(20), options);
  std::vector<std::string> stillOwed;
  f.news.afterSave = [&](const std::string& cameraPath) {
    for (const fs::directory_entry& entry : fs::directory_iterator(state)) {
      std::ifstream in(entry.path());
      const ShotLedger kept =
          ShotLedger::fromText(std::string(std::istreambuf_iterator<char>(in), {}), Clock::now());
      const ShotLedger::File* file = kept.find(cameraPath);
      if (file == nullptr || file->state != ShotLedger::State::Saved) {
        stillOwed.push_back(cameraPath);
      }
    }
  };
  ASSERT_TRUE(f.serviceUntil([&] { return f.news.saved.size() == 40; })) << f.log.text();
  EXPECT_EQ(stillOwed, std::vector<std::string>{});
}

TEST(Gphoto2Device, FilesOwedWhenTheWorkerDiesOrTheHostStopsAreFetchedAgain) {
  Trace trace;
  const fs::path state = trace.dir / "state";
  DeviceOptions options = Fixture::quick();
  options.eventInterval = 10ms;
  options.stateDir = state.string();
  {
    // The first worker dies fetching; the second finds the disk full.
    Fixture f(
        [](int fd, const Request& r) {
          if (is<ask::Events>(r)) return bodyShotsOnFirstCheck(1)(fd, r);
          if (is<ask::Fetch>(r)) _exit(1);
          return false;
        },
        options);
    f.news.diskFull = true;
    ASSERT_TRUE(f.serviceUntil([&] { return f.trace.count("fetch") >= 3; })) << f.log.text();
    EXPECT_TRUE(f.news.saved.empty());
    EXPECT_EQ(f.device.ledger().size(), 2u);
    EXPECT_EQ(f.trace.count("delete"), 0u);
  }
  const auto kept = [&] {
    std::ifstream file(state / "owed-Scripted_Camera-42");
    return ShotLedger::fromText(std::string(std::istreambuf_iterator<char>(file), {}),
                                Clock::now());
  };
  ASSERT_EQ(kept().size(), 2u);
  EXPECT_EQ(kept().nextFetch(Clock::now())->cameraPath, "/D/BDY_0001.JPG");
  EXPECT_EQ(kept().find("/D/BDY_0001.DNG")->origin, FileOrigin::Body);
  // A restarted host fetches them from the camera.
  options.eventInterval = 1h;
  Fixture f({}, options);
  ASSERT_TRUE(f.ready());
  ASSERT_TRUE(f.settled()) << f.log.text();
  EXPECT_EQ(f.news.savedPaths(), (std::vector<std::string>{"/D/BDY_0001.JPG", "/D/BDY_0001.DNG"}));
  EXPECT_NE(f.log.text().find("2 files owed from before are fetched again"), std::string::npos);
  EXPECT_TRUE(kept().empty()) << "saved and deleted: nothing is owed";
}

TEST(Gphoto2Device, AFileSavedButNotDeletedWhenTheHostStopsIsDeletedByTheNextIfStillThatFile) {
  Trace trace;
  const fs::path state = trace.dir / "state";
  DeviceOptions options = Fixture::quick();
  options.eventInterval = 10ms;
  options.stateDir = state.string();
  options.deleteQuiet = 1h;  // the first host stops before its deletes
  {
    Fixture f(bodyShotsOnFirstCheck(2), options);
    ASSERT_TRUE(f.serviceUntil([&] { return f.news.saved.size() == 4; })) << f.log.text();
    EXPECT_EQ(f.trace.count("delete"), 0u);
  }
  // The next finds them owed a delete, and asks for each with the identity
  // it had when saved (a camera whose file under that name is another one
  // refuses: the worker checks).
  options.deleteQuiet = 0ms;
  options.eventInterval = 1h;
  Fixture f(
      [](int fd, const Request& r) {
        if (!is<ask::Delete>(r)) return false;
        for (const CardFile& file : std::get<ask::Delete>(r).files) {
          const bool same = file.identity == kIdentity;
          sendPart(fd, tell::Deleted{file.path, same ? Answer::Done : Answer::Refused, {}});
        }
        end(fd);
        return true;
      },
      options);
  ASSERT_TRUE(f.ready());
  ASSERT_TRUE(f.settled()) << f.log.text();
  EXPECT_TRUE(f.news.saved.empty()) << "nothing fetched twice";
  EXPECT_EQ(f.log.text().find("stays on the camera"), std::string::npos) << f.log.text();
  EXPECT_EQ(f.trace.count("delete"), 1u);
  for (const char* path :
       {"/D/BDY_0001.JPG", "/D/BDY_0001.DNG", "/D/BDY_0002.JPG", "/D/BDY_0002.DNG"}) {
    EXPECT_EQ(f.trace.count(path), 1u) << path;
  }
}

TEST(Gphoto2Device, AWorkerThatDiesOpeningTheCameraIsStartedAgainAfterGrowingPauses) {
  Trace trace;
  host::RecordingLog log;
  Gphoto2Device device(
      Fixture::quick(),
      [&trace](int fd) {
        Message message;
        if (receiveMessage(fd, message, true) == Received::Message) trace.add("open");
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
  const std::size_t opens = trace.count("open");
  EXPECT_GE(opens, 7u);
  EXPECT_LE(opens, 9u);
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
      [](int fd, const Request& r) {
        static int looks = 0;  // in the worker
        if (!is<ask::Open>(r) || ++looks > 2) return false;
        end(fd, Answer::NotConnected, "no camera detected");
        return true;
      },
      options, std::make_unique<PipeHotplug>(ends[0]));
  ASSERT_TRUE(f.serviceUntil([&] { return f.trace.count("open") > 0; }));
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
            scriptedWorker(fd, trace, [hangs](int socket, const Request& r) {
              if (!hangs || !isSet(r, Control::Zoom)) return false;
              end(socket);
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

TEST(Gphoto2Device, LiveViewFramesArePacedAndTheCamerasLiveViewEndsWhenNobodyWatches) {
  DeviceOptions options = Fixture::quick();
  options.liveViewFps = 20;
  Fixture f({}, options);
  ASSERT_TRUE(f.ready());
  ASSERT_TRUE(f.device.setLiveView(true));
  const auto started = Clock::now();
  ASSERT_TRUE(f.serviceUntil([&] { return f.news.frames.size() >= 5; }));
  EXPECT_GE(Clock::now() - started, 4 * 50ms) << "never above the cap";
  EXPECT_NE(f.news.frames[0], f.news.frames[1]);
  EXPECT_EQ(f.news.frames[0].substr(0, 2), "\xff\xd8");
  f.device.setLiveView(false);
  ASSERT_TRUE(f.serviceUntil([&] { return f.trace.count("endpreview") == 1; }));
  const std::size_t asked = f.trace.count("preview\n") - f.trace.count("endpreview");
  f.serviceUntil([] { return false; }, 300ms);  // a while more: no frame is asked for
  EXPECT_EQ(f.trace.count("preview\n") - f.trace.count("endpreview"), asked);
  EXPECT_EQ(f.trace.count("endpreview"), 1u);
}

TEST(Gphoto2Device, ACameraWithoutLiveViewIsToldOnceAndNotAskedAgain) {
  Fixture f([](int fd, const Request& r) {
    if (!is<ask::Preview>(r)) return false;
    end(fd, Answer::Refused, "this camera has no live view");
    return true;
  });
  ASSERT_TRUE(f.ready());
  ASSERT_TRUE(f.device.setLiveView(true));
  ASSERT_TRUE(f.serviceUntil([&] { return !f.news.liveViewProblems.empty(); }));
  f.serviceUntil([&] { return f.trace.count("preview") > 1; }, 300ms);
  EXPECT_EQ(f.trace.count("preview"), 1u);
  EXPECT_EQ(f.news.liveViewProblems, std::vector<std::string>{"This camera has no live view"});
  EXPECT_FALSE(f.device.setLiveView(true)) << "known now";
}

TEST(Gphoto2Device, AReleaseDuringLiveViewGoesFirstAndTheFramesResume) {
  Fixture f;
  ASSERT_TRUE(f.ready());
  f.device.setLiveView(true);
  ASSERT_TRUE(f.serviceUntil([&] { return !f.news.frames.empty(); }));
  ASSERT_TRUE(f.device.startCapture());
  ASSERT_TRUE(f.serviceUntil([&] { return !f.captured.empty(); }));
  EXPECT_EQ(f.captured[0].outcome, host::CapturedPicture::Outcome::Downloaded);
  const std::size_t before = f.news.frames.size();
  ASSERT_TRUE(f.serviceUntil([&] { return f.news.frames.size() > before; }));
  const std::string trace = f.trace.read();
  EXPECT_NE(trace.find("preview", trace.find("capture ended")), std::string::npos);
}

TEST(Gphoto2Device, InLiveViewDeletesGoOneFileAtATimeBetweenFrames) {
  Fixture f;
  ASSERT_TRUE(f.ready());
  f.device.setLiveView(true);
  ASSERT_TRUE(f.device.startCapture());  // a JPEG and its RAW to delete
  ASSERT_TRUE(f.serviceUntil([&] { return !f.captured.empty(); }));
  ASSERT_TRUE(f.settled());
  std::istringstream lines(f.trace.read());
  std::size_t deletes = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("delete ", 0) != 0) continue;
    ++deletes;
    EXPECT_EQ(std::count(line.begin(), line.end(), '/'), 2) << "one file: " << line;
  }
  EXPECT_EQ(deletes, 2u);
}

}  // namespace
}  // namespace oculatra::gphoto2
