// The one thread that calls OculatraLib. The library takes one call at a
// time across all threads, and a release may wait up to 60 s: every call
// runs on this thread, in order, while the web server answers from the
// state last seen. Requests that need the camera while a release or a
// time-lapse runs are refused, never queued behind it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "OculatraLib.h"

namespace oculatra::web {

enum class HostState { NotRunning, NotConnected, Ready, Busy };

// The words the page shows for each state.
const char* stateText(HostState state);

struct Picture {
  std::string path;       // as the host reported it; empty: kept on the camera's card
  std::int64_t time = 0;  // seconds since the epoch, when it was saved
  bool operator==(const Picture& other) const { return path == other.path && time == other.time; }
};

struct TimeLapse {
  bool running = false;
  int shot = 0;  // the shot being taken or last taken, from 1
  int shots = 0;
  int nextIn = 0;     // seconds until the next shot starts
  std::string error;  // why the last run ended early, in the tool's words
  bool operator==(const TimeLapse& o) const {
    return running == o.running && shot == o.shot && shots == o.shots && nextIn == o.nextIn &&
           error == o.error;
  }
};

struct Snapshot {
  HostState state = HostState::NotRunning;
  std::string outputDir;  // empty while unknown
  std::optional<Picture> lastPicture;
  TimeLapse timeLapse;
  std::uint64_t version = 0;  // grows with every change
};

// The outcome of a camera request: the library's status, the tool's text
// when it failed, and the picture of a release.
struct Outcome {
  std::int32_t status = 0;
  std::string text;
  std::optional<Picture> picture;
  bool refused = false;        // a release or time-lapse was running: nothing was done
  std::int64_t firedAtUs = 0;  // a release: when the library's release was called (Unix µs)
};

struct TimeLapseRequest {
  int shots = 1;
  int interval = 1;  // seconds from the start of one shot to the start of the next
  bool keepWebcam = false;
};

class CameraService {
 public:
  // The host of camera `camera` ("": the default camera). `keepWebcam` copies a
  // picture to webcam.jpg in the output directory; tests and the server give
  // the real one.
  CameraService(
      std::string camera,
      std::function<bool(const std::string& picture, const std::string& outputDir)> keepWebcam);
  ~CameraService();
  CameraService(const CameraService&) = delete;
  CameraService& operator=(const CameraService&) = delete;

  Snapshot snapshot() const;
  const std::string& camera() const { return camera_; }

  // Calls `listener` after every change of the snapshot, until unlisten():
  // under the service's lock, so it must do no more than wake someone.
  std::uint64_t listen(std::function<void()> listener);
  void unlisten(std::uint64_t id);

  // Each runs on the library's thread; the future is ready when it is done.
  // With `atUs`, the comment is set at once and the release called at that
  // instant of the real-time clock (Unix µs), as a rig fires its cameras.
  std::future<Outcome> release(std::optional<std::string> comment,
                               std::optional<std::int64_t> atUs = std::nullopt);
  std::future<Outcome> setZoom(std::int32_t step);
  std::future<Outcome> setShutter(std::int32_t step);
  std::future<Outcome> setAperture(std::int32_t step);
  std::future<Outcome> setComment(std::string comment);
  std::future<Outcome> setOutputDir(std::string path);
  // Refused (Outcome::refused) while a release or a time-lapse runs.
  Outcome startTimeLapse(TimeLapseRequest request);
  void stopTimeLapse();
  // Ends the thread: a running release finishes, a time-lapse stops.
  void stop();

 private:
  using Job = std::function<Outcome()>;
  // Refused at once when `exclusive` work runs or waits.
  std::future<Outcome> submit(Job job, bool needsCamera);
  void run();
  void refresh();  // the state, from a ping and the output directory
  Outcome commentNow(const std::string& comment);
  // Waits for the instant `atUs` (Unix µs); false when the service stops first.
  bool waitUntil(std::int64_t atUs);
  Outcome releaseNow(const std::optional<std::string>& comment,
                     std::optional<std::int64_t> atUs = std::nullopt);
  void runTimeLapse(TimeLapseRequest request);
  template <typename Change>
  void update(Change change);
  void changedLocked();  // a new version, told to whoever listens

  const std::string camera_;
  std::function<bool(const std::string&, const std::string&)> keepWebcam_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::pair<Job, std::promise<Outcome>>> jobs_;
  std::optional<TimeLapseRequest> timeLapse_;
  bool stopTimeLapse_ = false;
  bool stopping_ = false;
  bool releasing_ = false;  // a release or time-lapse runs or waits
  Snapshot snapshot_;
  std::map<std::uint64_t, std::function<void()>> listeners_;
  std::uint64_t lastListener_ = 0;
  std::thread thread_;
};

}  // namespace oculatra::web
