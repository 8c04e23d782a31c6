// A camera's serial number from a sysfs tree laid out as the kernel's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "usb_serial.h"

namespace oculatra::gphoto2 {
namespace {

namespace fs = std::filesystem;

// A throwaway device tree in the temporary directory. The random suffix keeps concurrent runs
// apart, and the destructor removes the whole tree.
struct Sysfs {
  fs::path root =
      fs::temp_directory_path() / ("oculatra-sysfs-" + std::to_string(std::random_device{}()));
  ~Sysfs() { fs::remove_all(root); }
  void device(const std::string& name, int bus, int number, const char* deviceClass,
              const char* serial) const {
    const fs::path dir = root / "bus/usb/devices" / name;
    fs::create_directories(dir);
    std::ofstream(dir / "busnum") << bus << "\n";
    std::ofstream(dir / "devnum") << number << "\n";
    std::ofstream(dir / "bDeviceClass") << deviceClass << "\n";
    // A null serial leaves the file out altogether, which differs from a file with an empty line.
    if (serial != nullptr) std::ofstream(dir / "serial") << serial << "\n";
  }
};

TEST(UsbSerial, ReadsTheCamerasOwnAndNothingForWhatIsNoCamera) {
  Sysfs sysfs;
  sysfs.device("usb1", 1, 1, "09", "0000:00:14.0");  // the root hub
  sysfs.device("1-2", 1, 4, "00", "2218400123");     // a camera
  sysfs.device("1-3", 1, 5, "00", nullptr);          // a camera without a serial string
  sysfs.device("2-1", 2, 4, "00", "2218400456");     // the same device number on bus 2
  // Bus and device are compared as numbers, so "usb:1,4" finds the same camera as "usb:001,004",
  // but a trailing character spoils the match. The hub at 001,001 does have a serial file, yet its
  // device class 09 must keep it from being reported.
  const struct Row {
    const char* port;
    const char* serial;
  } rows[] = {
      {"usb:001,004", "2218400123"}, {"usb:002,004", "2218400456"}, {"usb:001,001", ""},
      {"usb:001,005", ""},           {"usb:001,009", ""},           {"usb:", ""},
      {"ptpip:10.0.0.2", ""},        {"usb:001,004x", ""},          {"usb:1,4", "2218400123"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(usbSerialOf(row.port, sysfs.root.string()), row.serial) << row.port;
  }
  // A tree that does not exist gives an empty serial too, not an exception.
  EXPECT_EQ(usbSerialOf("usb:001,004", (sysfs.root / "missing").string()), "");
}

}  // namespace
}  // namespace oculatra::gphoto2
