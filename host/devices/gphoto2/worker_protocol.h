// What the host and its camera worker say to each other over their socket
// pair: fixed-size requests; answers with the files of a capture behind them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "command_block.h"

namespace oculatra::gphoto2 {

// Events: the files the camera announced while no release ran, taken on its
// body, downloaded (or, to keep them on the card, only named in the log).
enum class Op : std::uint32_t {
  Open = 1,
  SetZoom,
  SetShutter,
  SetAperture,
  Capture,
  Delete,
  Events
};

inline constexpr std::size_t kCameraPathSize = 256;

struct WorkerRequest {
  Op op;
  std::int32_t argument;  // the step; Capture and Events: 1 to keep pictures on the card
  // Open: the settings to apply once the camera is open (-1: none).
  std::int32_t zoom;
  std::int32_t shutter;
  std::int32_t aperture;
  char comment[MAX_COMMENT_CHARS + 1];  // Capture, Events: the comment for the pictures
  char cameraPath[kCameraPathSize];     // Delete: the file, as FileHeader names it
  char model[128];  // Open: the model found before, looked for again (empty: any)
};

// Lost: the camera went away (unplugged, switched off, an I/O error); the
// worker has closed it, and the next Open looks for it again.
enum class Answer : std::int32_t { Done = 0, Refused, NotConnected, Busy, Failed, Lost };

struct WorkerAnswer {
  Op op;
  Answer answer;
  std::uint32_t fileCount;  // FileHeader and bytes that follow, one per file
  char note[192];           // for the log: the camera found, why it failed, a hint
  char model[128];          // Open: the model that was opened
  // Lines for the host's log, each its severity's digit, the text and '\n'.
  char log[512];
};

// Which capture a file belongs to.
enum class FileOrigin : std::uint32_t { ThisRelease = 0, Earlier, BodyShot };

struct FileHeader {
  std::uint32_t size;
  FileOrigin origin;
  char cameraPath[kCameraPathSize];  // "/store_00010001/DCIM/100CANON/IMG_0001.JPG"
};

}  // namespace oculatra::gphoto2
