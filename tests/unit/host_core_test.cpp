// The host's side of the protocol with the simulated camera, and the
// simulated host's command line.
#include "host_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "picture.h"
#include "recording_log.h"
#include "sim_device.h"
#include "sim_options.h"

namespace oculatra::sim {
namespace {

namespace fs = std::filesystem;

// The program name goes in first because inserting can move the strings, and argv then holds
// pointers into them. They stay valid until return, since args is this function's own copy. The
// array has no closing null pointer as main's has, so the count is its only bound. A refused
// command line comes back as an empty optional.
std::optional<SimOptions> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "OculatraSim");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return parseSimOptions(static_cast<int>(argv.size()), argv.data()).options;
}

TEST(SimOptions, ParsesEveryOption) {
  const auto o = parse({"--camera", "busy", "--save-delay", "0", "--card-only", "--no-live-view",
                        "--output-dir", "/x", "--reply", "zoom=4", "--ping-reply", "7",
                        "--end-reply", "-1", "--stop-after", "3", "--hang-after", "5"});
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->camera.liveView);
  // With no arguments live view is on, so the check above shows that the option turned it off.
  EXPECT_TRUE(parse({})->camera.liveView);
  EXPECT_EQ(o->camera.state, CameraState::Busy);
  EXPECT_EQ(o->camera.saveDelayMs, 0);
  EXPECT_TRUE(o->camera.cardOnly);
  EXPECT_EQ(o->host.outputDir, "/x");
  // A name given to --reply and the value of --ping-reply end up in one map keyed by command:
  // "zoom=4" is stored as 4 under CMD_SET_ZOOM.
  EXPECT_EQ(o->host.faults.forcedReplies.at(CMD_SET_ZOOM), 4);
  EXPECT_EQ(o->host.faults.forcedReplies.at(CMD_PING), 7);
  EXPECT_EQ(o->host.faults.endReply, -1);
  EXPECT_EQ(o->host.stopAfter, 3);
  EXPECT_EQ(o->host.hangAfter, 5);
  // A command can also be given by its number. A forced reply of 0 is a real entry in the map;
  // without one, at() would throw.
  EXPECT_EQ(parse({"--reply", "2=0"})->host.faults.forcedReplies.at(CMD_RELEASE_SHUTTER), 0);
}

TEST(SimOptions, RefusesWhatItDoesNotUnderstand) {
  // Refused here are unknown and missing values, a number with a trailing letter, a reply without
  // "=", unknown command names and numbers, an empty directory, an unknown option and a stray
  // word. A negative save delay or stop count is refused too, although --end-reply takes -1 above.
  const std::vector<std::vector<std::string>> bad = {
      {"--camera", "broken"}, {"--camera"},          {"--save-delay", "-1"},
      {"--save-delay", "1x"}, {"--reply", "zoom"},   {"--reply", "focus=1"},
      {"--reply", "9=1"},     {"--ping-reply", "x"}, {"--stop-after", "-2"},
      {"--output-dir", ""},   {"--verbose=1"},       {"extra"}};
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0]);
    EXPECT_FALSE(parse(args));
  }
}

// Throws on failure because CameraFixture calls it in its initializer list, and a fatal gtest
// assertion cannot be used in a function that returns a value. The exception carries the reason
// that open() gave.
host::OutputDirectory openDir(const std::string& path) {
  std::string why;
  std::optional<host::OutputDirectory> dir = host::OutputDirectory::open(path, why);
  if (!dir) throw std::runtime_error(why);
  return std::move(*dir);
}

// The core with a simulated camera; the capture's end is driven by hand,
// past the core's hold, so that nothing waits in real time.
struct CameraFixture {
  // The device gets a save delay of 0, whatever camera.saveDelayMs says, and a clock text that
  // never changes. An empty dir means the system's temporary directory.
  explicit CameraFixture(SimCameraOptions camera = {}, std::string dir = "",
                         host::ReplyFaults faults = {})
      : device({camera.state, 0, camera.cardOnly}, [] { return std::string("12:34:56"); }),
        core(device, openDir(dir.empty() ? fs::temp_directory_path().string() : dir), log,
             std::move(faults)) {
    std::memset(&block, 0, sizeof block);
  }
  // One block serves all the commands of a test, as in the real exchange: without a text argument
  // the field keeps what the last command or reply left there. A text has to fit the field with
  // its closing NUL.
  std::int32_t send(std::int32_t command, std::int32_t argument = 0, const char* text = nullptr) {
    block.command = command;
    block.argument = argument;
    if (text != nullptr) std::strcpy(block.text, text);
    return core.handle(block);
  }
  // Services the core as a front end would, once the hold has passed.
  void finishCapture() {
    // The release came before this call, so now plus the minimum capture time is past the end of
    // the hold, and the test does not have to sleep.
    core.service(block, host::HostCore::Clock::now() + host::kMinCaptureTime);
  }
  CommandBlock block;
  host::RecordingLog log;
  SimDevice device;
  // Declared last, so that the log and the device exist before the core is built on them and
  // outlive it.
  host::HostCore core;
};

TEST(HostCore, AnswersByCameraState) {
  struct Case {
    CameraState state;
    std::vector<std::int32_t> replies;  // ping, release, zoom, set path, get path, comment
  };
  // The commands of a row run one after another on the same camera, so each reply depends on those
  // before it. Getting the output path is answered with REPLY_DONE in all three states; setting
  // it, or the comment, is refused while the camera is busy but accepted when none is connected.
  const Case cases[] = {
      {CameraState::Ready,
       {REPLY_READY, REPLY_CAPTURING, REPLY_BUSY, REPLY_BUSY, REPLY_DONE, REPLY_BUSY}},
      {CameraState::NotConnected,
       {REPLY_NOT_CONNECTED, REPLY_NOT_CONNECTED, REPLY_NOT_CONNECTED, REPLY_DONE, REPLY_DONE,
        REPLY_DONE}},
      {CameraState::Busy, {REPLY_BUSY, REPLY_BUSY, REPLY_BUSY, REPLY_BUSY, REPLY_DONE, REPLY_BUSY}},
  };
  for (const Case& c : cases) {
    SimCameraOptions camera;
    camera.state = c.state;
    CameraFixture f(camera);
    // Sending back the directory already in use keeps the path itself valid, so a refusal below
    // can only come from the camera's state. The sends sit in a braced list, whose elements are
    // evaluated from left to right; the arguments of an ordinary function call would have no fixed
    // order.
    const std::string dir = f.core.outputDir();
    // In the ready state the release leaves the camera busy until the save.
    const std::vector<std::int32_t> got = {f.send(CMD_PING),
                                           f.send(CMD_RELEASE_SHUTTER),
                                           f.send(CMD_SET_ZOOM, 1),
                                           f.send(CMD_SET_OUTPUT_PATH, 0, dir.c_str()),
                                           f.send(CMD_GET_OUTPUT_PATH),
                                           f.send(CMD_SET_COMMENT, 0, "c")};
    EXPECT_EQ(got, c.replies);
  }
}

TEST(HostCore, SavesARealPictureAfterTheCaptureAndOnlyThenReportsIt) {
  // The random suffix gives each run an empty directory of its own. The names expected below need
  // that, because numbering goes on after what is already there.
  const fs::path dir =
      fs::temp_directory_path() / ("oculatra-sim-test-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  CameraFixture f({}, dir.string());
  EXPECT_EQ(f.send(CMD_SET_COMMENT, 0, "a comment"), REPLY_DONE);
  EXPECT_EQ(f.send(CMD_SET_ZOOM, 3), REPLY_DONE);
  EXPECT_EQ(f.send(CMD_SET_SHUTTER, -1), REPLY_NONE);  // steps are never negative
  EXPECT_EQ(f.send(CMD_RELEASE_SHUTTER), REPLY_CAPTURING);
  // The reply is both returned by handle() and written to the block, where a client would look for
  // it.
  EXPECT_EQ(f.block.reply, REPLY_CAPTURING);
  // Not before the hold, however quick the camera.
  f.core.service(f.block, host::HostCore::Clock::now());
  EXPECT_EQ(f.block.reply, REPLY_CAPTURING);
  // The same service call as before, but at a time past the hold: now the reply changes to
  // REPLY_SAVED and the text field holds the picture's path.
  f.finishCapture();
  EXPECT_EQ(f.block.reply, REPLY_SAVED);
  EXPECT_EQ(std::string(f.block.text), (dir / "IMG_0001.jpg").string());
  std::string jpeg;
  {
    std::ifstream in(f.block.text, std::ios::binary);
    jpeg.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A JPEG starts with the marker FF D8, here followed by the application segment FF E0. FF FE
  // below marks a comment segment, which has to hold the text set before the release.
  EXPECT_EQ(jpeg.substr(0, 4), "\xFF\xD8\xFF\xE0");
  EXPECT_NE(jpeg.find("\xFF\xFE"), std::string::npos);
  EXPECT_NE(jpeg.find("a comment"), std::string::npos);
  // An existing file is never overwritten.
  std::ofstream(dir / "IMG_0002.jpg") << "planted";
  // IMG_0002.jpg appeared after the core had opened the directory, so 2 is still the next number.
  // The core finds the name taken when it saves, and goes on to 3.
  EXPECT_EQ(f.send(CMD_RELEASE_SHUTTER), REPLY_CAPTURING);
  f.finishCapture();
  EXPECT_EQ(std::string(f.block.text), (dir / "IMG_0003.jpg").string());
  fs::remove_all(dir);
}

TEST(HostCore, HostileTextsAreRefusedWithoutReadingPastTheField) {
  CameraFixture f;
  // The block is filled by hand because send() copies a text with its NUL. Here the whole field is
  // used, and code looking for the end without a bound would run on into whatever follows.
  std::memset(f.block.text, 'x', kTextSize);  // no NUL
  f.block.command = CMD_SET_COMMENT;
  EXPECT_EQ(f.core.handle(f.block), REPLY_NONE);
  f.block.command = CMD_SET_OUTPUT_PATH;
  EXPECT_EQ(f.core.handle(f.block), REPLY_NONE);
  // One character more than the 255 that the picture test below encodes.
  EXPECT_EQ(f.send(CMD_SET_COMMENT, 0, std::string(256, 'c').c_str()), REPLY_NONE);
  EXPECT_EQ(f.send(CMD_SET_OUTPUT_PATH, 0, "/no/such/directory"), REPLY_NONE);
  EXPECT_EQ(f.send(99), REPLY_NONE);
  EXPECT_EQ(f.send(-1), REPLY_NONE);
}

TEST(HostCore, ForcedRepliesAndEndReplies) {
  host::ReplyFaults faults;
  // A forced reply replaces the answer to its own command only: the release below still runs as
  // usual. endReply acts later, on what the end of the capture writes to the block, so REPLY_BUSY
  // stands where REPLY_SAVED would be.
  faults.forcedReplies[CMD_PING] = 42;
  faults.endReply = REPLY_BUSY;
  CameraFixture f({}, "", faults);
  EXPECT_EQ(f.send(CMD_PING), 42);
  EXPECT_EQ(f.send(CMD_RELEASE_SHUTTER), REPLY_CAPTURING);
  f.finishCapture();
  EXPECT_EQ(f.block.reply, REPLY_BUSY);
}

TEST(Picture, EncodesACommentOfAnyLength) {
  for (std::size_t length : {0u, 1u, 255u}) {
    PictureInfo info;
    info.comment = std::string(length, 'k');
    const std::vector<unsigned char> jpeg = encodePicture(info);
    ASSERT_GT(jpeg.size(), 100u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    const std::string bytes(jpeg.begin(), jpeg.end());
    const std::size_t com = bytes.find("\xFF\xFE");
    // An empty comment leaves out the whole segment rather than writing one with no text.
    if (length == 0) {
      EXPECT_EQ(com, std::string::npos);
    } else {
      ASSERT_NE(com, std::string::npos);
      // The two bytes after the marker hold the segment's length, high byte first, and count
      // themselves but not the marker. A comment of 255 characters gives 257, stored as 01 01, so
      // this length also needs the high byte.
      EXPECT_EQ((std::size_t(jpeg[com + 2]) << 8 | jpeg[com + 3]), length + 2);
    }
  }
}

}  // namespace
}  // namespace oculatra::sim

// Saving beside a held directory descriptor: the POSIX hosts.
#ifndef _WIN32
#include <unistd.h>

namespace oculatra::host {
namespace {

namespace fs = std::filesystem;

// A camera that hands over what the test gives it, and notes what it was
// allowed to delete.
struct FakeCamera final : CameraDevice {
  DeviceState state() override { return DeviceState::Ready; }
  bool setZoom(std::int32_t) override {
    // Stands for running out of memory inside a camera call; service() does the same, so both a
    // command and the polling can be made to fail.
    if (throws) throw std::bad_alloc();
    return true;
  }
  bool setShutter(std::int32_t) override { return true; }
  bool setAperture(std::int32_t) override { return true; }
  void setComment(const std::string&) override {}
  bool startCapture() override { return true; }
  // Told of each save, with an empty `saved` when it failed. Only a saved file goes into
  // `removed`. emplace() keeps an entry that exists, so when a second directory starts again at
  // shot 1, places.at(1) still means the first directory's shot.
  void saveEnded(const PictureFile& file, const std::optional<ShotPlace>& saved) override {
    if (saved) {
      removed.push_back(file.cameraPath);
      places.emplace(saved->number, *saved);
    }
    numbers.push_back(saved ? saved->number : 0);
  }
  // Hands over `next` once and leaves empty news behind, so a further service call does not
  // deliver the same files again. When it throws, `next` keeps its content.
  DeviceNews service(Clock::time_point) override {
    if (throws) throw std::bad_alloc();
    return std::exchange(next, {});
  }
  void useDownloadFiles(DownloadFiles& files) override { downloads = &files; }
  // Describes a single setting with four speeds, each half as long as the one before. The current
  // value is the last one set, or 1/4s at the start, which leaves a bracket room on both sides.
  std::optional<CameraDescription> describe() const override {
    CameraDescription d;
    CameraSetting shutter;
    shutter.name = "shutterspeed";
    shutter.kind = CameraSetting::Kind::Choice;
    shutter.choices = {"1s", "1/2s", "1/4s", "1/8s"};
    shutter.value = shutterSet.empty() ? "1/4s" : shutterSet.back();
    d.settings.push_back(shutter);
    return d;
  }
  SettingResult setSetting(const std::string& name, const std::string& value) override {
    if (name == "shutterspeed") shutterSet.push_back(value);
    return {};
  }
  DeviceNews next;
  std::vector<std::string> shutterSet;  // each shutter speed set by name
  bool throws = false;
  DownloadFiles* downloads = nullptr;
  std::vector<std::string> removed;  // may be deleted from the camera
  std::vector<long> numbers;         // each save's, 0 when it failed
  std::map<long, ShotPlace> places;  // the first shot saved under each number
};

struct ShotRecorder final : ShotSink {
  void shotSaved(SavedShot shot) override { shots.push_back(std::move(shot)); }
  std::vector<SavedShot> shots;
};

// Numbers kept as a host's state file keeps them.
struct FakeMemory final : NumberMemory {
  // A directory not seen before gives 0, because operator[] adds a zero entry for it.
  long last(const std::string& dir) override { return numbers[dir]; }
  void remember(const std::string& dir, long number) override { numbers[dir] = number; }
  std::map<std::string, long> numbers;
};

// Builds a file as the camera would hand it over. "/D/IMG_7.JPG" gives the extension ".jpg", dot
// included, and the camera name "IMG_7.JPG". The path must contain a dot, or substr() throws. The
// cast to unsigned char is needed because tolower() is undefined for negative values.
PictureFile file(const std::string& cameraPath) {
  const std::size_t dot = cameraPath.rfind('.');
  PictureFile f;
  f.bytes.assign(8, 'x');
  f.extension = cameraPath.substr(dot);
  for (char& c : f.extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  f.cameraPath = cameraPath;
  f.cameraName = cameraPath.substr(cameraPath.rfind('/') + 1);
  return f;
}

// Runs a core over a FakeCamera and a directory of its own. Tests put news into camera.next, call
// service() to let the core fetch it, and then look at the block, the log, the recorders and the
// files.
struct CoreFixture {
  // `existing`: files in the directory before the host starts.
  explicit CoreFixture(const std::vector<std::string>& existing = {}) {
    // The files have to be there before start(), since the names in a directory are read when it
    // is opened.
    fs::create_directories(dir);
    for (const std::string& name : existing) std::ofstream(dir / name) << "old";
    start(PictureNamer());
  }
  // The host (again) with `namer`, over the same directory.
  void start(PictureNamer namer) {
    std::string why;
    // The old core goes before the directory is opened again. emplace() alone would destroy it
    // only after its arguments, the newly opened directory among them, had been made.
    core.reset();
    core.emplace(camera, *OutputDirectory::open(dir.string(), why), log, ReplyFaults{},
                 std::move(namer));
    // A new core knows nothing of the recorder, so it has to be told after every start.
    core->tellSavedShotsTo(&shots);
    std::memset(&block, 0, sizeof block);
  }
  ~CoreFixture() {
    // A test may have taken away the right to write, and may have ended early before giving it
    // back; without this line the removal could fail.
    fs::permissions(dir, fs::perms::owner_all);
    fs::remove_all(dir);
  }
  // A file of the shot saved before under `number`, as the camera hands it
  // over: beside that shot, wherever it went.
  PictureFile beside(const std::string& cameraPath, long number) {
    // Throws if no shot has been saved under this number yet, so the release or body shot has to
    // be serviced first.
    PictureFile f = file(cameraPath);
    f.shot = camera.places.at(number);
    return f;
  }
  // A whole release in one call: the command, the camera's picture, and a service call past the
  // hold. Its outcome is then in block.reply and, for a saved picture, in block.text.
  void release(CapturedPicture picture) {
    block.command = CMD_RELEASE_SHUTTER;
    EXPECT_EQ(core->handle(block), REPLY_CAPTURING);
    camera.next.capture = std::move(picture);
    core->service(block, Clock::now() + kMinCaptureTime);
  }
  std::int32_t setDir(const std::string& path) {
    block.command = CMD_SET_OUTPUT_PATH;
    // Cuts a path that is too long for the field and always ends it with a NUL.
    std::snprintf(block.text, sizeof block.text, "%s", path.c_str());
    return core->handle(block);
  }
  using Clock = HostCore::Clock;
  fs::path dir =
      fs::temp_directory_path() / ("oculatra-core-test-" + std::to_string(std::random_device{}()));
  FakeCamera camera;
  RecordingLog log;
  ShotRecorder shots;
  std::optional<HostCore> core;
  CommandBlock block;
};

// The outcome has to be set: a CapturedPicture left at its default counts as a failed shot, which
// the bracket test uses.
CapturedPicture downloaded(PictureFile picture) {
  CapturedPicture capture;
  capture.outcome = CapturedPicture::Outcome::Downloaded;
  capture.picture = std::move(picture);
  return capture;
}

TEST(HostCoreFiles, FilesAreSavedUnderTheirShotsNumberBeforeTheCameraMayDeleteThem) {
  CoreFixture f;
  f.release(downloaded(file("/D/IMG_7.JPG")));
  EXPECT_EQ(f.block.reply, REPLY_SAVED);
  EXPECT_EQ(std::string(f.block.text), (f.dir / "IMG_0001.jpg").string());
  // Its RAW later, beside it; a body shot, and a second RAW of one shot
  // whose name is taken.
  PictureFile body = file("/D/BDY_1.JPG");
  // It has no earlier shot to go beside, so the core gives it the next number, 2.
  body.takenOnBody = true;
  // All four arrive in one service call and are saved in this order. The last wants IMG_0001.nef,
  // which the first has just taken, and gets the suffix "-1".
  f.camera.next.files = {f.beside("/D/IMG_7.NEF", 1), body, f.beside("/D/IMG_7.DNG", 1),
                         f.beside("/D/IMG_7.NEF", 1)};
  f.core->service(f.block, CoreFixture::Clock::now());
  for (const char* name :
       {"IMG_0001.jpg", "IMG_0001.nef", "IMG_0002.jpg", "IMG_0001.dng", "IMG_0001-1.nef"}) {
    EXPECT_EQ(fs::file_size(f.dir / name), 8u) << name;
  }
  // The first 1 is the released JPEG; the other four follow the order of the list above, with 2
  // for the body shot.
  EXPECT_EQ(f.camera.numbers, (std::vector<long>{1, 1, 2, 1, 1}));
  EXPECT_EQ(f.camera.removed.size(), 5u);
  EXPECT_NE(f.log.text().find("saved /D/BDY_1.JPG (taken on the camera) as " +
                              (f.dir / "IMG_0002.jpg").string()),
            std::string::npos)
      << f.log.text();
}

TEST(HostCoreFiles, ALateFileGoesBesideItsShotInItsOwnDirectoryWhateverTheCurrentOne) {
  CoreFixture f;
  const fs::path first = f.dir, second = f.dir / "next-customer";
  fs::create_directory(second);
  f.release(downloaded(file("/D/IMG_1.JPG")));
  // The new directory has its own numbering, so both directories now get a shot 1, and only the
  // place tells them apart.
  ASSERT_EQ(f.setDir(second.string()), REPLY_DONE);
  f.release(downloaded(file("/D/IMG_2.JPG")));
  // The first shot's RAW comes after the second shot was saved.
  f.camera.next.files = {f.beside("/D/IMG_1.DNG", 1)};
  ASSERT_EQ(f.camera.places.at(1).directoryPath, first.string());
  f.core->service(f.block, CoreFixture::Clock::now());
  EXPECT_TRUE(fs::exists(first / "IMG_0001.dng"));
  EXPECT_EQ(std::distance(fs::directory_iterator(second), fs::directory_iterator()), 1)
      << "only the second customer's own picture";
  EXPECT_TRUE(fs::exists(second / "IMG_0001.jpg"));
  // Each directory's shot 1 is told with its own files.
  f.camera.next.shotsSaved = {f.camera.places.at(1)};
  f.core->service(f.block, CoreFixture::Clock::now());
  ASSERT_EQ(f.shots.shots.size(), 1u);
  EXPECT_EQ(f.shots.shots[0].paths, (std::vector<std::string>{(first / "IMG_0001.jpg").string(),
                                                              (first / "IMG_0001.dng").string()}));
  // A shot whose directory cannot be reached any more: its late file stays
  // on the camera, and the log says why.
  ShotPlace gone = f.camera.places.at(1);
  // Without a directory the place cannot be written to, but its path is still there for the log
  // message.
  gone.directory = nullptr;
  PictureFile late = file("/D/IMG_1.NEF");
  late.shot = gone;
  f.camera.removed.clear();
  f.camera.next.files = {late};
  f.core->service(f.block, CoreFixture::Clock::now());
  EXPECT_TRUE(f.camera.removed.empty());
  EXPECT_NE(f.log.text().find("the directory of its shot, '" + first.string() +
                              "', cannot be opened; it stays on the camera"),
            std::string::npos)
      << f.log.text();
}

TEST(HostCoreFiles, ADownloadFileIsNamedWhenSavedAndNeverReplacesAName) {
  CoreFixture f;
  std::ofstream(f.dir / "IMG_0001.jpg") << "planted later";  // after the directory was read
  std::string why;
  PictureFile picture = file("/D/IMG_1.JPG");
  // The content comes from the open descriptor below instead of from bytes in memory. The
  // descriptor is shared, so the copy of the picture passed to release() refers to the same file.
  picture.bytes.clear();
  ASSERT_NE(f.camera.downloads, nullptr);  // the core gave its own
  picture.contents = std::make_shared<posix::UniqueFd>(f.camera.downloads->newDownloadFile(why));
  ASSERT_GE(picture.contents->get(), 0) << why;
  ASSERT_EQ(write(picture.contents->get(), "jpeg bytes", 10), 10);
  // The one entry is the planted file.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.dir), fs::directory_iterator()), 1)
      << "a download has no name while it is under way";
  f.release(downloaded(picture));
  EXPECT_EQ(std::string(f.block.text), (f.dir / "IMG_0002.jpg").string());
  std::ifstream saved(f.dir / "IMG_0002.jpg");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "jpeg bytes");
  std::ifstream planted(f.dir / "IMG_0001.jpg");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(planted), {}), "planted later");
}

TEST(HostCoreFiles, WhatCannotBeSavedStaysOnTheCamera) {
  CoreFixture f;
  // A RAW that cannot be saved (here: under a name too long for any file)
  // stays on the camera; its JPEG is saved, and the release succeeds.
  f.release(downloaded(file("/D/IMG_1.JPG")));
  PictureFile raw = f.beside("/D/IMG_1.NEF", 1);
  // Usual POSIX file systems allow 255 bytes in a file name, so creating this one fails for root
  // as well, unlike a test built on permissions.
  raw.extension = "." + std::string(300, 'x');
  f.camera.next.files = {raw};
  f.core->service(f.block, CoreFixture::Clock::now());
  // The failed late file shows up in the log and as number 0, but the block keeps the result of
  // the release.
  EXPECT_EQ(f.block.reply, REPLY_SAVED);
  EXPECT_EQ(f.camera.removed, std::vector<std::string>{"/D/IMG_1.JPG"});
  EXPECT_EQ(f.camera.numbers, (std::vector<long>{1, 0}));
  // No room at all (a directory the host may not write to, for a non-root
  // host; else one that was replaced): the release fails and nothing is
  // deleted from the camera.
  f.camera.removed.clear();
  // The core's open descriptor follows the renamed directory, while the path now leads to a new,
  // empty one. The release has to fail rather than save in either of them.
  fs::rename(f.dir, f.dir.string() + ".moved");
  fs::create_directory(f.dir);
  f.release(downloaded(file("/D/IMG_2.JPG")));
  EXPECT_EQ(f.block.reply, REPLY_NONE);
  EXPECT_TRUE(f.camera.removed.empty());
  const std::string all = f.log.text();
  EXPECT_NE(all.find("could not save /D/IMG_2.JPG in '" + f.dir.string() +
                     "': the output directory '" + f.dir.string() +
                     "' was replaced or removed since it was set; it stays on the camera"),
            std::string::npos)
      << all;
  EXPECT_TRUE(fs::is_empty(f.dir));
  fs::remove_all(f.dir.string() + ".moved");
}

TEST(HostCoreFiles, NumbersGoOnAfterTheHighestInTheDirectoryWhateverTheExtension) {
  // Only the first four names count, the one with a suffix included, so 7 is the highest and 8
  // comes next. Taking IMG_0040x.jpg for a number would give 41.
  CoreFixture f({"IMG_0001.jpg", "IMG_0002.cr2", "IMG_0007.dng", "IMG_0005-1.nef", "IMG_x.jpg",
                 "IMG_0040x.jpg", "IMG_1234567890.jpg", "notes.txt"});
  f.release(downloaded(file("/D/A.JPG")));
  EXPECT_EQ(std::string(f.block.text), (f.dir / "IMG_0008.jpg").string());
  // A directory set later is read when it is set; past 9999 the number grows a digit.
  const fs::path other = f.dir / "other";
  fs::create_directory(other);
  std::ofstream(other / "IMG_9999.JPG") << "old";
  EXPECT_EQ(f.setDir(other.string()), REPLY_DONE);
  f.release(downloaded(file("/D/B.JPG")));
  f.camera.next.files = {f.beside("/D/B.CR2", 10000)};
  f.core->service(f.block, CoreFixture::Clock::now());
  EXPECT_EQ(std::string(f.block.text), (other / "IMG_10000.jpg").string());
  EXPECT_TRUE(fs::exists(other / "IMG_10000.cr2"));
}

TEST(HostCoreFiles, AnExceptionFailsItsCommandAndTheHostGoesOn) {
  CoreFixture f;
  f.camera.throws = true;
  f.block.command = CMD_SET_ZOOM;
  EXPECT_EQ(f.core->handle(f.block), REPLY_NONE);
  // A release whose end is lost with the exception fails at once.
  f.release(downloaded(file("/D/A.JPG")));
  EXPECT_EQ(f.block.reply, REPLY_NONE);
  // One error for the zoom command and one for the service call. The second also ends the release,
  // which would otherwise wait for a capture whose news never came.
  EXPECT_EQ(std::count_if(f.log.lines.begin(), f.log.lines.end(),
                          [](const auto& line) { return line.first == Severity::Error; }),
            2)
      << f.log.text();
  EXPECT_NE(f.log.text().find("CMD_SET_ZOOM failed: std::bad_alloc"), std::string::npos);
  f.camera.throws = false;
  // The picture of the failed release is still in camera.next, as service() threw before handing
  // it over; release() replaces it.
  f.release(downloaded(file("/D/B.JPG")));
  EXPECT_EQ(f.block.reply, REPLY_SAVED);
}

struct ProgramRecorder final : ProgramSink {
  void programEnded(const ProgramResult& result) override { results.push_back(result); }
  std::vector<ProgramResult> results;
};

TEST(HostCorePrograms, AFailedShotEndsTheBracketWithWhatWasSavedAndTheShutterSetBack) {
  CoreFixture f;
  ProgramRecorder programs;
  f.core->tellProgramsTo(&programs);
  // Marks the block before the program starts, so that any write to it by the program would show
  // at the end.
  std::snprintf(f.block.text, sizeof f.block.text, "untouched");
  f.block.reply = REPLY_READY;
  // An empty string means that the program has started; otherwise the text says why not, as for
  // the second program below.
  ASSERT_EQ(f.core->startBracket(3, 1), "");
  EXPECT_EQ(f.core->startBulb(std::chrono::seconds(2)), "Camera is busy");
  f.block.command = CMD_PING;
  EXPECT_EQ(f.core->handle(f.block), REPLY_BUSY);
  // No release command is sent: the program releases the shutter itself, and the test only
  // supplies what each shot brings.
  f.camera.next.capture = downloaded(file("/D/A.JPG"));
  f.core->service(f.block, CoreFixture::Clock::now());
  CapturedPicture failed;
  failed.note = "the card is full";
  f.camera.next.capture = failed;
  f.core->service(f.block, CoreFixture::Clock::now());
  f.core->service(f.block, CoreFixture::Clock::now());  // ready again: the end
  ASSERT_EQ(programs.results.size(), 1u) << f.log.text();
  const ProgramResult& result = programs.results[0];
  EXPECT_EQ(result.error, "shot 2 of 3 failed: the card is full");
  EXPECT_EQ(result.group, 1);
  EXPECT_EQ(result.pictures, std::vector<std::string>{(f.dir / "IMG_0001.jpg").string()});
  // From 1/4s the bracket starts one step faster, at 1/8s, and takes the second shot at 1/4s. That
  // one fails, so no third speed is set, and the last entry is the original value being put back.
  EXPECT_EQ(f.camera.shutterSet, (std::vector<std::string>{"1/8s", "1/4s", "1/4s"}));
  // The block kept what it had, and is free again.
  EXPECT_STREQ(f.block.text, "untouched");
  EXPECT_EQ(f.core->handle(f.block), REPLY_READY);
}

TEST(HostCoreFiles, OutputDirectoriesAreCheckedWhenSet) {
  CoreFixture f;
  const fs::path link = f.dir.string() + ".link";
  fs::create_directory_symlink(f.dir, link);
  std::ofstream(f.dir / "file") << "x";
  EXPECT_EQ(f.setDir("relative/dir"), REPLY_NONE);
  EXPECT_EQ(f.setDir(""), REPLY_NONE);
  EXPECT_EQ(f.setDir((f.dir / "missing").string()), REPLY_NONE);
  EXPECT_EQ(f.setDir((f.dir / "file").string()), REPLY_NONE);
  EXPECT_EQ(f.setDir(link.string()), REPLY_NONE);  // a link is not followed
  if (geteuid() != 0) {                            // root may write anywhere
    fs::permissions(f.dir, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(f.setDir(f.dir.string()), REPLY_NONE);
    fs::permissions(f.dir, fs::perms::owner_all);
  }
  // None of the refusals above has changed the directory in use.
  EXPECT_EQ(f.core->outputDir(), f.dir.string());
  EXPECT_EQ(f.setDir(f.dir.string()), REPLY_DONE);
  // Emptied so that the next refusal can be counted: exactly one line, and a warning rather than
  // an error.
  f.log.lines.clear();
  EXPECT_EQ(f.setDir("relative"), REPLY_NONE);
  ASSERT_EQ(f.log.lines.size(), 1u);
  EXPECT_EQ(f.log.lines[0].first, Severity::Warning);
  EXPECT_NE(f.log.lines[0].second.find("'relative' is not an absolute path"), std::string::npos);
  fs::remove(link);
}

TEST(HostCoreFiles, APatternNamesShotsInFoldersByTheTimeOfTheirRelease) {
  CoreFixture f;
  FakeMemory memory;
  std::time_t clock = 1'800'000'000;  // 2027-01-15, in any time zone but the farthest
  std::tm local{};
  localtime_r(&clock, &local);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &local);
  // The clock is captured by reference, so changing the variable moves the time for a namer
  // already in use. In the expected names, %f gives the camera's file name without its extension
  // and %n the number with four digits.
  const auto namer = [&] {
    std::string why;
    return PictureNamer(*FileNamePattern::parse("%Y-%m-%d/%f_%n", why), &memory,
                        [&] { return clock; });
  };
  f.start(namer());
  // The RAW comes a minute later: it keeps its shot's name, in its folder.
  f.release(downloaded(file("/D/DSC_0042.JPG")));
  clock += 60;
  f.camera.next.files = {f.beside("/D/DSC_0042.NEF", 1)};
  f.core->service(f.block, CoreFixture::Clock::now());
  const fs::path folder = f.dir / day;
  EXPECT_EQ(std::string(f.block.text), (folder / "DSC_0042_0001.jpg").string());
  EXPECT_TRUE(fs::exists(folder / "DSC_0042_0001.nef"));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // The memory is kept under the output directory, not under the folder of the day.
  EXPECT_EQ(memory.numbers[f.dir.string()], 1);
  // A name that is taken is never written over: the number goes on.
  std::ofstream(folder / "DSC_0043_0002.jpg") << "planted";
  f.release(downloaded(file("/D/DSC_0043.JPG")));
  EXPECT_EQ(std::string(f.block.text), (folder / "DSC_0043_0003.jpg").string());
  // A host started again goes on from its memory: the directory's own
  // names are in folders it does not read.
  f.start(namer());
  f.release(downloaded(file("/D/DSC_0044.JPG")));
  EXPECT_EQ(std::string(f.block.text), (folder / "DSC_0044_0004.jpg").string());
  // A folder planted as a link is not followed: the picture stays on the camera.
  clock += 86400;
  localtime_r(&clock, &local);
  std::strftime(day, sizeof day, "%Y-%m-%d", &local);
  const fs::path elsewhere = f.dir.string() + ".elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, f.dir / day);
  f.camera.removed.clear();
  f.release(downloaded(file("/D/DSC_0045.JPG")));
  EXPECT_EQ(f.block.reply, REPLY_NONE);
  EXPECT_TRUE(f.camera.removed.empty());
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_NE(f.log.text().find("not a folder (a link is not taken)"), std::string::npos)
      << f.log.text();
  fs::remove_all(elsewhere);
  // Nor is a folder that another user made there (as root: one given away).
  if (geteuid() == 0) {
    // Removes the link itself, not the directory it points to. Giving a folder to another user
    // takes root's rights, hence the condition around this part.
    fs::remove(f.dir / day);
    fs::create_directory(f.dir / day);
    ASSERT_EQ(chown((f.dir / day).c_str(), 65534, 65534), 0);
    f.release(downloaded(file("/D/DSC_0046.JPG")));
    EXPECT_EQ(f.block.reply, REPLY_NONE);
    EXPECT_TRUE(fs::is_empty(f.dir / day));
    EXPECT_NE(f.log.text().find("' belongs to another user"), std::string::npos) << f.log.text();
  }
}

TEST(HostCoreFiles, APatternWithoutANumberAddsASuffixToATakenName) {
  CoreFixture f({"shot.jpg"});
  std::string why;
  f.start(PictureNamer(*FileNamePattern::parse("shot", why)));
  f.release(downloaded(file("/D/A.JPG")));
  EXPECT_EQ(std::string(f.block.text), (f.dir / "shot-1.jpg").string());
  // A late file takes the name its shot was given, suffix included, even though shot.cr2 would be
  // free.
  f.camera.next.files = {f.beside("/D/A.CR2", 1)};
  f.core->service(f.block, CoreFixture::Clock::now());
  EXPECT_TRUE(fs::exists(f.dir / "shot-1.cr2"));
  f.release(downloaded(file("/D/B.JPG")));
  EXPECT_EQ(std::string(f.block.text), (f.dir / "shot-2.jpg").string());
}

TEST(HostCoreFiles, AShotIsToldOnceTheCameraSaysItIsWholeWithItsPictureFirst) {
  CoreFixture f;
  f.release(downloaded(file("/D/IMG_7.JPG")));
  PictureFile raw = file("/D/BDY_8.NEF");
  raw.takenOnBody = true;
  f.camera.next.files = {raw};
  f.core->service(f.block, CoreFixture::Clock::now());
  EXPECT_TRUE(f.shots.shots.empty()) << "told before the camera said the shot was whole";
  PictureFile bodyJpeg = f.beside("/D/BDY_8.JPG", 2);
  bodyJpeg.takenOnBody = true;
  f.camera.next.files = {f.beside("/D/IMG_7.NEF", 1), bodyJpeg};
  ShotPlace elsewhere = f.camera.places.at(1);
  elsewhere.number = 99;  // nothing of it was saved here
  // Shots are told in the order in which the camera lists them, so 2 comes before 1. The third,
  // with a number nothing was saved under, is passed over.
  f.camera.next.shotsSaved = {f.camera.places.at(2), f.camera.places.at(1), elsewhere};
  f.core->service(f.block, CoreFixture::Clock::now());
  ASSERT_EQ(f.shots.shots.size(), 2u);
  EXPECT_EQ(f.shots.shots[0].number, 2);
  EXPECT_TRUE(f.shots.shots[0].takenOnBody);
  // The RAW was saved first, in the earlier service call, yet the JPEG leads the list.
  EXPECT_EQ(f.shots.shots[0].paths, (std::vector<std::string>{(f.dir / "IMG_0002.jpg").string(),
                                                              (f.dir / "IMG_0002.nef").string()}));
  EXPECT_EQ(f.shots.shots[1].number, 1);
  EXPECT_FALSE(f.shots.shots[1].takenOnBody);
  EXPECT_EQ(f.shots.shots[1].paths, (std::vector<std::string>{(f.dir / "IMG_0001.jpg").string(),
                                                              (f.dir / "IMG_0001.nef").string()}));
  // Told once.
  f.camera.next.shotsSaved = {f.camera.places.at(1)};
  f.core->service(f.block, CoreFixture::Clock::now());
  EXPECT_EQ(f.shots.shots.size(), 2u);
}

}  // namespace
}  // namespace oculatra::host
#endif  // _WIN32
