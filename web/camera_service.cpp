/*
 * Runs one camera's library calls on a thread of its own and publishes what they show as a
 * Snapshot. Requests come in through submit(), as jobs with a future, or through startTimeLapse();
 * run() takes queued jobs first, then a time-lapse, then a refresh when one is due. releasing_ is
 * set when a release or a time-lapse is accepted and cleared when it ends; new requests are
 * refused meanwhile. mutex_ guards the shared state and is let go around the library calls, so
 * snapshot() does not wait for the camera.
 */
#include "camera_service.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

#include "OculatraCameras.h"
#include "release_report.h"

namespace oculatra::web {
namespace {

using Clock = std::chrono::steady_clock;
using tool::Setting;

// How often the state is asked for while nothing else runs.
constexpr std::chrono::seconds kRefreshInterval{1};
// The library's longest wait, and room for the longest path it reports.
constexpr std::int32_t kReleaseTimeout = 60;
constexpr std::int32_t kTextBuffer = 1024;

Outcome settingOutcome(Setting setting, CameraStatus status) {
  Outcome outcome;
  outcome.status = status;
  if (status != STATUS_OK) outcome.text = tool::settingFailureLine(setting, status);
  return outcome;
}

// A future that already holds its outcome, so that a caller handles a refusal like any other
// result.
std::future<Outcome> ready(Outcome outcome) {
  std::promise<Outcome> promise;
  promise.set_value(std::move(outcome));
  return promise.get_future();
}

// `refused` tells this answer from a STATUS_CAMERA_BUSY that the library itself gave. Requests
// that come while the service stops get it too.
Outcome busy() {
  Outcome outcome;
  outcome.status = STATUS_CAMERA_BUSY;
  outcome.text = "A release or a time-lapse is running";
  outcome.refused = true;
  return outcome;
}

}  // namespace

const char* stateText(HostState state) {
  switch (state) {
    case HostState::NotRunning:
      return "Oculatra is not running";
    case HostState::NotConnected:
      return "Camera is not connected";
    case HostState::Ready:
      return "Ready";
    case HostState::Busy:
      break;
  }
  return "Busy";
}

// The thread enters run() from this initializer, so the members it uses must be declared ahead of
// thread_.
CameraService::CameraService(std::string camera,
                             std::function<bool(const std::string&, const std::string&)> keepWebcam)
    : camera_(std::move(camera)), keepWebcam_(std::move(keepWebcam)), thread_([this] { run(); }) {}

// A std::thread destroyed while still joinable would end the process.
CameraService::~CameraService() {
  stop();
}

Snapshot CameraService::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshot_;
}

// Call with mutex_ held. The listeners run under that lock, on the thread that made the change:
// one that calls snapshot(), listen() or unlisten() itself would deadlock.
void CameraService::changedLocked() {
  ++snapshot_.version;
  for (const auto& [id, listener] : listeners_) listener();
}

std::uint64_t CameraService::listen(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.emplace(++lastListener_, std::move(listener));
  return lastListener_;
}

// Since listeners are called under mutex_, this one is not running and is not called again once
// this returns.
void CameraService::unlisten(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.erase(id);
}

// Applies `change` under the lock and tells the listeners only if a compared field differs, so a
// refresh that finds nothing new wakes nobody. `change` must not take mutex_.
template <typename Change>
void CameraService::update(Change change) {
  std::lock_guard<std::mutex> lock(mutex_);
  Snapshot before = snapshot_;
  change(snapshot_);
  // A ping can still say Ready while an accepted release waits for its turn; the state shown stays
  // Busy.
  if (releasing_ && snapshot_.state == HostState::Ready) snapshot_.state = HostState::Busy;
  const bool same = before.state == snapshot_.state && before.outputDir == snapshot_.outputDir &&
                    before.timeLapse == snapshot_.timeLapse &&
                    before.lastPicture == snapshot_.lastPicture;
  if (!same) {
    changedLocked();
  }
}

// An exclusive job claims the camera here, not when it starts, so a second release is refused at
// once. Jobs queued before it still run first. The job itself must clear releasing_, as
// releaseNow() does on each of its returns.
std::future<Outcome> CameraService::submit(Job job, bool exclusive) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (releasing_ || stopping_) return ready(busy());
  if (exclusive) {
    releasing_ = true;
    // Only Ready turns to Busy: a host that is not running or has no camera keeps showing that.
    if (snapshot_.state == HostState::Ready) {
      snapshot_.state = HostState::Busy;
      changedLocked();
    }
  }
  jobs_.emplace_back(std::move(job), std::promise<Outcome>());
  std::future<Outcome> result = jobs_.back().second.get_future();
  work_.notify_all();
  return result;
}

std::future<Outcome> CameraService::release(std::optional<std::string> comment,
                                            std::optional<std::int64_t> atUs) {
  return submit([this, comment, atUs] { return releaseNow(comment, atUs); }, true);
}

std::future<Outcome> CameraService::setZoom(std::int32_t step) {
  return submit(
      [this, step] {
        return settingOutcome(Setting::Zoom, SetZoomPositionOf(camera_.c_str(), step));
      },
      false);
}

std::future<Outcome> CameraService::setShutter(std::int32_t step) {
  return submit(
      [this, step] {
        // One library call takes both steps; -1 fills the place of the one not asked for, here and
        // in setAperture().
        return settingOutcome(Setting::Shutter, SetShutterApertureOf(camera_.c_str(), step, -1));
      },
      false);
}

std::future<Outcome> CameraService::setAperture(std::int32_t step) {
  return submit(
      [this, step] {
        return settingOutcome(Setting::Aperture, SetShutterApertureOf(camera_.c_str(), -1, step));
      },
      false);
}

std::future<Outcome> CameraService::setComment(std::string comment) {
  return submit([this, comment] { return commentNow(comment); }, false);
}

std::future<Outcome> CameraService::setOutputDir(std::string path) {
  return submit(
      [this, path] {
        return settingOutcome(Setting::OutputDirectory,
                              SetOutputPathOf(camera_.c_str(), path.c_str()));
      },
      false);
}

// Returns as soon as the run is accepted; a failure of a shot shows later in the snapshot's
// timeLapse.error.
Outcome CameraService::startTimeLapse(TimeLapseRequest request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (releasing_ || stopping_) return busy();
  releasing_ = true;
  // A stop left over from an earlier run would otherwise end this one after its first shot.
  stopTimeLapse_ = false;
  timeLapse_ = request;
  snapshot_.timeLapse = {true, 0, request.shots, 0, ""};
  if (snapshot_.state == HostState::Ready) snapshot_.state = HostState::Busy;
  changedLocked();
  work_.notify_all();
  return {};
}

// Seen between shots: a release under way is finished first.
void CameraService::stopTimeLapse() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopTimeLapse_ = true;
  work_.notify_all();
}

void CameraService::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    stopTimeLapse_ = true;
    work_.notify_all();
  }
  // Outside the block above, since run() needs mutex_ to finish. A library call under way is
  // waited for; a later stop() finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

void CameraService::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  Clock::time_point nextRefresh = Clock::now();
  while (!stopping_) {
    if (!jobs_.empty()) {
      // Taken out of the queue before the lock is let go, as submit() may add to it while the job
      // runs.
      auto [job, promise] = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      promise.set_value(job());
      lock.lock();
      nextRefresh = Clock::now();  // what the job changed, seen at once
    } else if (timeLapse_) {
      // timeLapse_ itself stays set during the run: releaseNow() looks at it to keep releasing_
      // set between shots.
      const TimeLapseRequest request = *timeLapse_;
      lock.unlock();
      runTimeLapse(request);
      lock.lock();
      timeLapse_.reset();
      releasing_ = false;
      // The refresh that follows brings the state back from Busy, now that releasing_ no longer
      // holds it there.
      nextRefresh = Clock::now();
    } else if (Clock::now() >= nextRefresh) {
      lock.unlock();
      refresh();
      lock.lock();
      // Counted from the refresh's end, so that slow calls do not follow each other without a
      // pause.
      nextRefresh = Clock::now() + kRefreshInterval;
    } else {
      work_.wait_until(lock, nextRefresh);
    }
  }
  // Without an outcome, the futures of jobs never run would throw at those who wait. No job can
  // join them, as submit() refuses once stopping_ is set.
  for (auto& [job, promise] : jobs_) promise.set_value(busy());
  jobs_.clear();
}

// The ping decides the state, with any status not named below shown as NotRunning. When the
// directory cannot be read, the last known one stays.
void CameraService::refresh() {
  const CameraStatus ping = PingCameraOf(camera_.c_str());
  char directory[kTextBuffer] = "";
  const bool known = ping != STATUS_HOST_NOT_RUNNING &&
                     GetOutputPathOf(camera_.c_str(), directory, sizeof directory) == STATUS_OK;
  update([&](Snapshot& s) {
    s.state = ping == STATUS_OK                     ? HostState::Ready
              : ping == STATUS_CAMERA_NOT_CONNECTED ? HostState::NotConnected
              : ping == STATUS_CAMERA_BUSY          ? HostState::Busy
                                                    : HostState::NotRunning;
    if (known) s.outputDir = directory;
  });
}

Outcome CameraService::commentNow(const std::string& comment) {
  return settingOutcome(Setting::Comment, SetCommentOf(camera_.c_str(), comment.c_str()));
}

namespace {

// The calling thread at real-time priority while it lives, where the user may
// have it (RLIMIT_RTPRIO: LimitRTPRIO= in a service's unit); else as it was.
// Only around a release at an instant: the wake-up is then not late behind
// the machine's other work. The thread blocks while it waits for the host.
class RealTimeWhile {
 public:
  RealTimeWhile() {
    if (pthread_getschedparam(pthread_self(), &policy_, &before_) != 0) return;
    // The lowest real-time priority is enough: it already goes before threads of the ordinary
    // policy.
    const sched_param fifo{sched_get_priority_min(SCHED_FIFO)};
    raised_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
  }
  ~RealTimeWhile() {
    if (raised_) pthread_setschedparam(pthread_self(), policy_, &before_);
  }
  RealTimeWhile(const RealTimeWhile&) = delete;
  RealTimeWhile& operator=(const RealTimeWhile&) = delete;

 private:
  int policy_ = SCHED_OTHER;
  sched_param before_{};
  bool raised_ = false;
};

}  // namespace

// True once the instant is reached or already past, false on a stop. Due 500 ms ahead, it wakes
// after about 200, 400 and 500 ms.
bool CameraService::waitUntil(std::int64_t atUs) {
  // Absolute waits on the real-time clock, so that every machine of a rig,
  // its clock kept by chrony, wakes at the same instant; in slices, so that
  // a stop is not held up by a release due later.
  constexpr std::int64_t kSliceUs = 200'000;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return false;
    }
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t nowUs =
        std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
    if (nowUs >= atUs) return true;
    const std::int64_t wakeUs = atUs - nowUs > kSliceUs ? nowUs + kSliceUs : atUs;
    // Microseconds split into seconds and nanoseconds: 1'700'000'000'250'000 gives 1'700'000'000 s
    // and 250'000'000 ns.
    const timespec wake{static_cast<time_t>(wakeUs / 1'000'000),
                        static_cast<long>(wakeUs % 1'000'000) * 1000};
    // A signal cuts the sleep short; the wake time is absolute, so sleeping again adds no delay.
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
    if (wakeUs == atUs) return true;
  }
}

// Sets the comment first, so that its call does not take time at the instant itself; if that
// fails, the shutter is not released. On each return releasing_ is cleared, except within a
// time-lapse, where run() does it.
Outcome CameraService::releaseNow(const std::optional<std::string>& comment,
                                  std::optional<std::int64_t> atUs) {
  Outcome outcome;
  if (comment) {
    outcome = commentNow(*comment);
    if (outcome.status != STATUS_OK) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!timeLapse_) releasing_ = false;
      return outcome;
    }
  }
  std::optional<RealTimeWhile> realTime;
  // Raised before the wait, since it is the wake-up that must not be late.
  if (atUs) realTime.emplace();
  if (atUs && !waitUntil(*atUs)) {
    outcome.status = STATUS_FAILED;
    outcome.text = "Stopped before the release's time";
    std::lock_guard<std::mutex> lock(mutex_);
    if (!timeLapse_) releasing_ = false;
    return outcome;
  }
  char path[kTextBuffer] = "";
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  // Read just before the call: when the release was asked for, not when the picture was saved.
  outcome.firedAtUs = std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
  outcome.status = ReleaseShutterOf(camera_.c_str(), kReleaseTimeout, path, sizeof path);
  realTime.reset();
  if (outcome.status == STATUS_OK) {
    outcome.picture = Picture{path, static_cast<std::int64_t>(std::time(nullptr))};
  } else {
    outcome.text = tool::releaseFailureLine(outcome.status);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the update below, which would otherwise turn Ready back into Busy.
    if (!timeLapse_) releasing_ = false;
  }
  update([&](Snapshot& s) {
    if (outcome.picture) s.lastPicture = outcome.picture;
    if (s.state == HostState::Busy && !releasing_) s.state = HostState::Ready;
  });
  return outcome;
}

// Runs on the service's thread, called without mutex_. With an interval of 10 s, a shot that takes
// 4 s is followed by 6 s of waiting; after one that takes 12 s the next starts at once, and later
// shots count from that new start.
void CameraService::runTimeLapse(TimeLapseRequest request) {
  for (int shot = 1; shot <= request.shots; ++shot) {
    const Clock::time_point start = Clock::now();
    update([&](Snapshot& s) {
      s.timeLapse.shot = shot;
      s.timeLapse.nextIn = 0;
    });
    const Outcome outcome = releaseNow(std::nullopt);
    std::string error = outcome.text;
    if (error.empty() && request.keepWebcam && outcome.picture && !outcome.picture->path.empty() &&
        !keepWebcam_(outcome.picture->path, snapshot().outputDir)) {
      error = "Error renaming file";
    }
    if (!error.empty()) {  // the first failure ends the run, as in the tool
      update([&](Snapshot& s) { s.timeLapse.error = error; });
      break;
    }
    if (shot == request.shots) break;
    // From the start of one shot to the start of the next.
    const Clock::time_point next = start + std::chrono::seconds(request.interval);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopTimeLapse_ && Clock::now() < next) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      // Both update() and refresh() lock mutex_ themselves.
      lock.unlock();
      update(
          [&](Snapshot& s) { s.timeLapse.nextIn = static_cast<int>((left.count() + 999) / 1000); });
      refresh();  // between shots as when idle: a host that stopped shows at once
      lock.lock();
      // At most a second, to renew the countdown, and never past the next shot; stopTimeLapse()
      // wakes it early.
      work_.wait_until(lock, std::min(next, Clock::now() + std::chrono::seconds(1)));
    }
    if (stopTimeLapse_) break;
  }
  // The error and the shot number stay, so that the snapshot still shows how the run ended.
  update([&](Snapshot& s) {
    s.timeLapse.running = false;
    s.timeLapse.nextIn = 0;
  });
}

}  // namespace oculatra::web
