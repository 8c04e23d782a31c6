// Fakes for the console tool: a camera that records its calls, a framework
// with an in-memory directory, a clock that only moves when told, and a
// console that keeps every line with its stream.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tool_services.h"

namespace oculatra::testing {

// Each operation logs its call before choosing a status, so refused calls show up in `calls` too.
// Apart from a release, the status comes from `statuses` through record().
class FakeCamera final : public tool::Camera {
 public:
  struct Release {
    CameraStatus status;
    std::string path;
    std::int64_t seconds = 0;  // how long the release takes by the clock
  };

  std::vector<std::string> calls;
  std::map<std::string, CameraStatus> statuses;  // by function name; default STATUS_OK
  std::string outputDir = "/pictures";
  std::deque<Release> releases;  // answered in turn; then saved as /pictures/IMG.jpg
  long releasesLeft = -1;        // after that many, the host is gone (-1: never)
  std::function<void(std::int64_t seconds)> advanceClock = [](std::int64_t) {};
  std::function<void(const std::string& path)> onSaved = [](const std::string&) {};

  // Does not look at `statuses`: a failing release is scripted through `releases` or
  // `releasesLeft`.
  CameraStatus releaseShutter(std::int32_t timeout, char* buffer, std::int32_t length) override {
    calls.push_back("ReleaseShutter(" + std::to_string(timeout) + "," + std::to_string(length) +
                    ")");
    Release r{STATUS_OK, "/pictures/IMG.jpg", 0};
    // With releasesLeft at 2, two calls go through and the third reports that the host is gone.
    // That third call leaves the queue alone, because only an OK status takes the next entry.
    if (releasesLeft == 0) {
      r.status = STATUS_HOST_NOT_RUNNING;
    } else if (releasesLeft > 0) {
      --releasesLeft;
    }
    if (r.status == STATUS_OK && !releases.empty()) {
      r = releases.front();
      releases.pop_front();
    }
    // Time passes for failed releases as well, and it passes before the picture appears, so
    // onSaved sees the clock at the end of the release.
    advanceClock(r.seconds);
    if (r.status == STATUS_OK) {
      // snprintf cuts the path to fit and still ends it with NUL: a length of 5 leaves "/pic". On
      // a failure the buffer keeps its contents.
      std::snprintf(buffer, static_cast<std::size_t>(length), "%s", r.path.c_str());
      onSaved(r.path);
    }
    return r.status;
  }
  CameraStatus setZoomPosition(std::int32_t position) override {
    return record("SetZoomPosition", std::to_string(position));
  }
  CameraStatus setShutterAperture(std::int32_t shutter, std::int32_t aperture) override {
    return record("SetShutterAperture", std::to_string(shutter) + "," + std::to_string(aperture));
  }
  CameraStatus setOutputPath(const char* path) override { return record("SetOutputPath", path); }
  CameraStatus getOutputPath(char* buffer, std::int32_t length) override {
    const CameraStatus status = record("GetOutputPath", std::to_string(length));
    if (status == STATUS_OK) {
      std::snprintf(buffer, static_cast<std::size_t>(length), "%s", outputDir.c_str());
    }
    return status;
  }
  CameraStatus setComment(const char* comment) override { return record("SetComment", comment); }

 private:
  // `name` is the key into `statuses`, so a test must use the exact spelling passed by the
  // callers, such as "SetZoomPosition".
  CameraStatus record(const std::string& name, const std::string& arguments) {
    calls.push_back(name + "(" + arguments + ")");
    const auto found = statuses.find(name);
    return found == statuses.end() ? STATUS_OK : found->second;
  }
};

class FakeFramework final : public tool::Framework {
 public:
  bool initializes = true;
  std::set<std::string> files;
  std::set<std::string> cannotRemove;
  bool moveFails = false;
  std::vector<std::string> calls;

  bool initialize() override {
    calls.push_back("initialize");
    return initializes;
  }
  bool fileExists(const char* name) override { return files.count(name) != 0; }
  void removeFile(const char* name) override {
    calls.push_back(std::string("remove ") + name);
    // The blocked name is tested first, so a file that cannot be removed stays in `files`.
    // Removing a missing file throws as well.
    if (cannotRemove.count(name) != 0 || files.erase(name) == 0) throw tool::FileException{};
  }
  void moveFile(const char* from, const char* to) override {
    calls.push_back(std::string("move ") + from + " " + to);
    // With moveFails set, the source is not erased, so a failed move changes nothing. An existing
    // target is simply replaced, since `files` is a set.
    if (moveFails || files.erase(from) == 0) throw tool::FileException{};
    files.insert(to);
  }
};

class FakeClock final : public tool::Clock {
 public:
  std::int64_t now = 1'700'000'000;
  std::vector<std::uint32_t> sleeps;
  int timeZoneLoads = 0;

  void loadTimeZone() override { ++timeZoneLoads; }
  std::int64_t calendarSeconds() override { return now; }
  void sleepMs(std::uint32_t milliseconds) override {
    sleeps.push_back(milliseconds);
    // The clock counts whole seconds and drops the rest of each sleep: 2500 adds 2 and 500 adds
    // nothing, however often it is repeated. `sleeps` keeps the exact values.
    now += milliseconds / 1000;
  }
};

class RecordingConsole final : public tool::Console {
 public:
  std::string out;
  std::string err;
  std::vector<std::string> all;  // "out: ..." and "err: ..." in the order written

  void outLine(const std::string& text) override {
    out += text + "\n";
    // The separate strings lose the order between the streams; this shared list keeps it.
    all.push_back("out: " + text);
  }
  void errLine(const std::string& text) override {
    err += text + "\n";
    all.push_back("err: " + text);
  }
};

struct ToolFixture {
  FakeCamera camera;
  FakeFramework framework;
  FakeClock clock;
  RecordingConsole console;
  // Must stay below the four fakes: members are initialised in order of declaration, and this one
  // is built from them.
  tool::ToolServices services{camera, framework, clock, console};

  ToolFixture() {
    // Ties the fakes together, so a release moves the same clock the tool reads and its picture
    // exists for fileExists. The hooks hold this fixture's address, so a copied fixture would
    // still drive the original.
    camera.advanceClock = [this](std::int64_t seconds) { clock.now += seconds; };
    camera.onSaved = [this](const std::string& path) { framework.files.insert(path); };
  }
};

}  // namespace oculatra::testing
