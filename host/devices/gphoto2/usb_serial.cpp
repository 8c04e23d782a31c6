/*
 * Finds a USB device's serial by walking sysfs for the entry whose bus and device numbers match
 * the port, then reading its attributes as plain files. What is missing or unreadable ends in an
 * empty string.
 */
#include "usb_serial.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace oculatra::gphoto2 {
namespace {

// The first line of a sysfs attribute; empty when there is none.
std::string attribute(const std::filesystem::path& device, const char* name) {
  std::ifstream in(device / name);
  std::string line;
  std::getline(in, line);
  return line;
}

long number(const std::string& text) {
  // Six digits at most keep std::stol from throwing; -1 equals no bus or device.
  if (text.empty() || text.size() > 6 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stol(text);
}

}  // namespace

std::string usbSerialOf(const std::string& port, const std::string& sysfs) {
  unsigned bus = 0, device = 0;
  char end = '\0';
  // The trailing %c catches leftovers: "usb:001,004x" converts three items, not two, and is
  // refused.
  if (std::sscanf(port.c_str(), "usb:%3u,%3u%c", &bus, &device, &end) != 2) return {};
  std::error_code error;
  const std::filesystem::path devices = std::filesystem::path(sysfs) / "bus/usb/devices";
  for (const auto& entry : std::filesystem::directory_iterator(devices, error)) {
    const std::filesystem::path& path = entry.path();
    if (number(attribute(path, "busnum")) != long(bus) ||
        number(attribute(path, "devnum")) != long(device)) {
      continue;
    }
    if (attribute(path, "bDeviceClass") == "09") return {};  // a hub
    return attribute(path, "serial");
  }
  return {};
}

}  // namespace oculatra::gphoto2
