// A real camera through libgphoto2. The camera lives in a worker process, so
// that no libgphoto2 call can block the host: settings wait for the worker a
// bounded time, a capture runs while the host answers, and a worker that
// misses its deadline is ended and replaced, with the settings applied again.
// While idle, the device asks the camera now and then for pictures taken on
// its body. A camera that goes away is looked for again when a USB device is
// plugged in, and by a slow rescan; it is opened anew with the same settings.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "camera_device.h"
#include "hotplug.h"
#include "log.h"
#include "worker_process.h"
#include "worker_protocol.h"

namespace oculatra::gphoto2 {

struct DeviceOptions {
  bool keepOnCard = false;
  std::chrono::milliseconds captureTimeout{60000};
  std::chrono::milliseconds settingTimeout{5000};
  // Opening a camera that is there takes well under a second; a worker that
  // takes longer is replaced and the camera opened again.
  std::chrono::milliseconds openTimeout{10000};
  // Without a camera: how often to look for one when no USB device arrives.
  // Each look costs some milliseconds of CPU.
  std::chrono::milliseconds rescanInterval{10000};
  // After a USB device arrives, a few quicker looks while it settles.
  std::chrono::milliseconds arrivalRetry{1000};
  // With a camera, idle: how often to ask it for pictures taken on its body,
  // and how long such a check with its downloads may take.
  std::chrono::milliseconds eventInterval{1000};
  std::chrono::milliseconds eventTimeout{30000};
  // A stopping host gives its worker this long to close the camera.
  std::chrono::milliseconds closeTimeout{2000};
  // A worker that dies while opening the camera is started again after a
  // pause that doubles from the first to the last, until a camera opens.
  std::chrono::milliseconds firstRestartPause{1000};
  std::chrono::milliseconds lastRestartPause{60000};
  // Killed workers stuck in the kernel, at most; beyond that no new one starts.
  std::size_t maxStuckWorkers = 3;
};

class Gphoto2Device final : public host::CameraDevice {
 public:
  // `worker` runs in the worker process and speaks the worker protocol
  // (runCameraWorker; tests give scripted ones). `hotplug` may be null.
  Gphoto2Device(DeviceOptions options, WorkerProcess::Main worker, host::Log& log,
                std::unique_ptr<Hotplug> hotplug = nullptr);
  ~Gphoto2Device() override;
  Gphoto2Device(const Gphoto2Device&) = delete;
  Gphoto2Device& operator=(const Gphoto2Device&) = delete;

  host::DeviceState state() override;
  bool setZoom(std::int32_t step) override;
  bool setShutter(std::int32_t step) override;
  bool setAperture(std::int32_t step) override;
  void setComment(const std::string& comment) override { comment_ = comment; }
  // During a check for body shots the release waits for it, then starts.
  bool startCapture() override;
  void removeFromCamera(const host::PictureFile& saved) override;
  // The worker's socket (an answer has come, or the worker died) and the
  // hotplug news.
  std::vector<int> eventFds() const override;
  Clock::time_point wakeAt() const override;
  host::DeviceNews service(Clock::time_point now) override;

  pid_t workerPid() const { return worker_.pid(); }

 private:
  struct Reply {
    WorkerAnswer answer{};
    std::vector<std::pair<FileHeader, std::vector<unsigned char>>> files;
  };

  void startWorker(Clock::time_point now);
  void replaceWorker(const std::string& why);
  // Ends a worker that died opening the camera; the next starts after a pause.
  void pauseWorker(const std::string& why, Clock::time_point now);
  bool send(Op op, std::int32_t argument, const std::string& text = {});
  // Waits until `until` for the whole answer; false when it did not come.
  bool receive(Reply& reply, Clock::time_point until);
  // An answer of the worker, as the camera's state.
  void note(const Reply& reply);
  bool setting(Op op, std::int32_t step, std::int32_t& remembered);
  bool sendCapture(Clock::time_point now);
  // A running check for body shots is waited for until `until`; false when
  // it still runs then, or the camera is gone.
  bool settleEvents(Clock::time_point until);
  // The answer to the request that ended or missed its deadline; false,
  // with the worker replaced for the reason given, when it did not come whole.
  bool receiveEnded(bool answered, Clock::time_point now, Reply& reply, const char* ended,
                    const char* late);
  // Files taken on the body, kept as shots for the next service().
  void keepBodyShots(std::vector<host::PictureFile> files);
  void endEvents(bool answered, Clock::time_point now);
  void endOpen(bool answered, Clock::time_point now);
  std::optional<host::CapturedPicture> endCapture(bool answered, Clock::time_point now);
  void lookSoon(Clock::time_point now);

  DeviceOptions options_;
  WorkerProcess worker_;
  host::Log& log_;
  std::unique_ptr<Hotplug> hotplug_;
  bool connected_ = false;
  bool pending_ = false;  // a request the worker is working on
  Op pendingOp_ = Op::Open;
  bool captureWaiting_ = false;  // a release waiting for a check for body shots
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point nextOpen_ = Clock::time_point::min();
  Clock::time_point nextEvents_ = Clock::time_point::min();
  std::chrono::milliseconds restartPause_;  // the next pause after a worker died opening
  bool stuckLogged_ = false;
  int quickLooks_ = 0;                                     // left after a USB device arrived
  std::int32_t zoom_ = -1, shutter_ = -1, aperture_ = -1;  // as last set (-1: never)
  std::string comment_;
  std::string model_;                      // the model opened before, looked for again
  std::vector<host::BodyShot> bodyShots_;  // downloaded, not yet handed over
  std::string lastNote_;
};

}  // namespace oculatra::gphoto2
