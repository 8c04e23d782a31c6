/*
 * Turns udev's USB events into one yes-or-no answer: has a device been added since the last look.
 * The factory builds context, filtered monitor and watcher in that order, and hands back null with
 * a reason if a step fails. A caller can poll the descriptor and then drain the queue.
 */
#include <libudev.h>

#include <cstring>

#include "hotplug.h"

namespace oculatra::gphoto2 {
namespace {

class UdevHotplug final : public Hotplug {
 public:
  UdevHotplug(udev* context, udev_monitor* monitor) : udev_(context), monitor_(monitor) {}
  ~UdevHotplug() override {
    // The monitor was made from the context, so it is let go first.
    udev_monitor_unref(monitor_);
    udev_unref(udev_);
  }
  UdevHotplug(const UdevHotplug&) = delete;
  UdevHotplug& operator=(const UdevHotplug&) = delete;

  int fd() const override { return udev_monitor_get_fd(monitor_); }

  bool takeArrivals() override {
    bool added = false;
    // The monitor's socket is non-blocking: this ends when the news does.
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
      const char* action = udev_device_get_action(device);
      // The loop goes on after the first "add", so three queued arrivals give one true and leave
      // nothing behind.
      added = added || (action != nullptr && std::strcmp(action, "add") == 0);
      udev_device_unref(device);
    }
    return added;
  }

 private:
  udev* udev_;
  udev_monitor* monitor_;
};

}  // namespace

std::unique_ptr<Hotplug> watchUsbDevices(std::string& why) {
  udev* context = udev_new();
  if (context == nullptr) {
    why = "udev is not available";
    return nullptr;
  }
  udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
  // The filter is set before receiving starts; "usb_device" keeps out the events of a device's
  // single interfaces.
  if (monitor == nullptr ||
      udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device") < 0 ||
      udev_monitor_enable_receiving(monitor) < 0) {
    if (monitor != nullptr) udev_monitor_unref(monitor);
    udev_unref(context);
    why = "udev's events cannot be watched";
    return nullptr;
  }
  return std::make_unique<UdevHotplug>(context, monitor);
}

}  // namespace oculatra::gphoto2
