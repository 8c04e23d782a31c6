// A USB camera's serial number as the kernel has it, without opening the
// camera: a body that another host holds stays untouched, and two bodies of
// one model are told apart before either is opened.
#pragma once

#include <string>

namespace oculatra::gphoto2 {

// The serial string of the device on libgphoto2's USB port `port`
// ("usb:001,004": bus 1, device 4), read under `sysfs`. Empty when it is not
// known so: not a USB port, no such device, one without a serial string, or
// a hub (the virtual camera's "usb:001,001" is bus 1's root hub on a machine
// with USB), whose serial is no camera's.
std::string usbSerialOf(const std::string& port, const std::string& sysfs = "/sys");

}  // namespace oculatra::gphoto2
