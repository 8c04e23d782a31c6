// News of USB devices plugged in, so that a camera is opened when it arrives
// rather than at the next rescan.
#pragma once

#include <memory>
#include <string>

namespace oculatra::gphoto2 {

class Hotplug {
 public:
  virtual ~Hotplug() = default;
  // Readable when news has come.
  virtual int fd() const = 0;
  // Reads all the news that has come; true when a device was added.
  virtual bool takeArrivals() = 0;
};

// USB devices as udev announces them; null, with the reason, when udev
// cannot be watched (the device then finds cameras by its rescan alone).
std::unique_ptr<Hotplug> watchUsbDevices(std::string& why);

}  // namespace oculatra::gphoto2
