// The simulated camera's picture: a test card showing what the camera was set
// to, encoded as a baseline JPEG that carries the comment in a COM segment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace oculatra::sim {

struct PictureInfo {
  long frame = 0;
  std::string timeOfDay;  // "HH:MM:SS"
  std::int32_t zoom = 0;
  std::int32_t shutter = 0;
  std::int32_t aperture = 0;
  std::string comment;   // at most MAX_COMMENT_CHARS bytes
  std::string exposure;  // drawn in place of the shutter step ("BULB 2 S"); empty: none
};

inline constexpr int kPictureWidth = 320;
inline constexpr int kPictureHeight = 240;

std::vector<unsigned char> encodePicture(const PictureInfo& info);

inline constexpr int kLiveWidth = 640;
inline constexpr int kLiveHeight = 426;

// A live-view frame: the frame's counter and the time drawn in.
std::vector<unsigned char> encodeLiveFrame(long counter, const std::string& timeOfDay);

}  // namespace oculatra::sim
