// What the host and its camera worker say to each other over their socket
// pair: fixed-size requests, answers with an optional payload behind them.
#pragma once

#include <cstdint>

namespace oculatra::gphoto2 {

enum class Op : std::uint32_t { Open = 1, SetZoom, SetShutter, SetAperture, Capture };

struct WorkerRequest {
  Op op;
  std::int32_t argument;  // the step; for Capture: 1 to keep the picture on the card
  // Open: the settings to apply once the camera is open (-1: none).
  std::int32_t zoom;
  std::int32_t shutter;
  std::int32_t aperture;
  char comment[256];  // Capture: the comment to put into the picture
};

enum class Answer : std::int32_t { Done = 0, Refused, NotConnected, Busy, Failed };

struct WorkerAnswer {
  Op op;
  Answer answer;
  std::uint32_t pictureSize;  // bytes that follow: the picture, then the RAW file
  std::uint32_t rawSize;
  char extension[16];  // ".jpg"
  char rawExtension[16];
  char note[192];  // for the log: the camera found, why it failed, a hint
};

}  // namespace oculatra::gphoto2
