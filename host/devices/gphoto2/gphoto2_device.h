// A real camera through libgphoto2. The camera lives in a worker process, so
// that no libgphoto2 call can block the host: settings wait for the worker a
// bounded time, a capture runs while the host answers, and a worker that
// misses its deadline is killed and replaced, with the settings applied again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <string>

#include "camera_device.h"
#include "camera_worker.h"
#include "unique_fd.h"
#include "worker_protocol.h"

namespace oculatra::gphoto2 {

struct DeviceOptions {
  CameraSelection selection;
  bool keepOnCard = false;
  std::chrono::seconds captureTimeout{60};
  std::chrono::milliseconds settingTimeout{5000};
  // Opening a camera that is there takes well under a second; a worker that
  // takes longer is replaced and the camera opened again.
  std::chrono::seconds openTimeout{10};
  std::chrono::seconds redetectInterval{3};
};

class Gphoto2Device final : public host::CameraDevice {
 public:
  explicit Gphoto2Device(DeviceOptions options);
  ~Gphoto2Device() override;
  Gphoto2Device(const Gphoto2Device&) = delete;
  Gphoto2Device& operator=(const Gphoto2Device&) = delete;

  host::DeviceState state() override;
  bool setZoom(std::int32_t step) override;
  bool setShutter(std::int32_t step) override;
  bool setAperture(std::int32_t step) override;
  bool startCapture(const std::string& comment) override;
  // Readable when an answer has come, or when the worker has died.
  int eventFd() const override { return socket_.get(); }
  Clock::time_point wakeAt() const override;
  std::optional<host::CapturedPicture> service(Clock::time_point now) override;
  std::string takeLogLine() override;

 private:
  void startWorker();
  void stopWorker();
  bool send(Op op, std::int32_t argument, const std::string& comment = {});
  // Waits up to `limit` for the answer; false when it did not come whole.
  bool receive(WorkerAnswer& answer, std::vector<unsigned char>& payload,
               std::chrono::milliseconds limit);
  bool setting(Op op, std::int32_t step, std::int32_t& remembered);
  void log(std::string line) { log_.push_back(std::move(line)); }

  DeviceOptions options_;
  posix::UniqueFd socket_;
  pid_t worker_ = -1;
  bool connected_ = false;
  bool pending_ = false;  // an Open or a Capture the worker is working on
  Op pendingOp_ = Op::Open;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point nextOpen_ = Clock::time_point::min();
  std::int32_t zoom_ = -1, shutter_ = -1, aperture_ = -1;  // as last set (-1: never)
  std::deque<std::string> log_;
  std::string lastNote_;
};

}  // namespace oculatra::gphoto2
