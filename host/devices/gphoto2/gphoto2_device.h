// A real camera through libgphoto2. The camera lives in a worker process, so
// that no libgphoto2 call can block the host: settings wait for the worker a
// bounded time, a capture runs while the host answers, and a worker that
// misses its deadline is ended and replaced, with the settings applied again.
// A camera that goes away is looked for again, and opened anew with the same
// settings when it is back.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "camera_device.h"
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
  std::chrono::milliseconds redetectInterval{3000};
  // A stopping host gives its worker this long to close the camera.
  std::chrono::milliseconds closeTimeout{2000};
};

class Gphoto2Device final : public host::CameraDevice {
 public:
  // `worker` runs in the worker process and speaks the worker protocol
  // (runCameraWorker; tests give scripted ones).
  Gphoto2Device(DeviceOptions options, WorkerProcess::Main worker);
  ~Gphoto2Device() override;
  Gphoto2Device(const Gphoto2Device&) = delete;
  Gphoto2Device& operator=(const Gphoto2Device&) = delete;

  host::DeviceState state() override;
  bool setZoom(std::int32_t step) override;
  bool setShutter(std::int32_t step) override;
  bool setAperture(std::int32_t step) override;
  bool startCapture(const std::string& comment) override;
  void removeFromCamera(const host::PictureFile& saved) override;
  // Readable when an answer has come, or when the worker has died.
  int eventFd() const override { return worker_.socket(); }
  Clock::time_point wakeAt() const override;
  std::optional<host::CapturedPicture> service(Clock::time_point now) override;
  std::string takeLogLine() override;

  pid_t workerPid() const { return worker_.pid(); }

 private:
  struct Reply {
    WorkerAnswer answer{};
    std::vector<std::pair<FileHeader, std::vector<unsigned char>>> files;
  };

  void startWorker();
  void replaceWorker(const std::string& why);
  bool send(Op op, std::int32_t argument, const std::string& text = {});
  // Waits until `until` for the whole answer; false when it did not come.
  bool receive(Reply& reply, Clock::time_point until);
  // An answer of the worker, as the camera's state.
  void note(const Reply& reply);
  bool setting(Op op, std::int32_t step, std::int32_t& remembered);
  std::optional<host::CapturedPicture> endCapture(bool answered, Clock::time_point now);
  void log(std::string line) { log_.push_back(std::move(line)); }

  DeviceOptions options_;
  WorkerProcess worker_;
  bool connected_ = false;
  bool pending_ = false;  // an Open or a Capture the worker is working on
  Op pendingOp_ = Op::Open;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point nextOpen_ = Clock::time_point::min();
  std::int32_t zoom_ = -1, shutter_ = -1, aperture_ = -1;  // as last set (-1: never)
  std::string model_;  // the model opened before, looked for again
  std::deque<std::string> log_;
  std::string lastNote_;
};

}  // namespace oculatra::gphoto2
