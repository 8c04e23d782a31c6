/*
 * Each method hands its arguments to the free library function of the same name with a capital
 * first letter, and returns that function's status unchanged; the object keeps no state of its
 * own, so buffers and their lengths remain the caller's business.
 */
#pragma once

#include "tool_services.h"

namespace oculatra::tool {

// The camera through OculatraLib, linked at load time.
class LibraryCamera final : public Camera {
 public:
  CameraStatus releaseShutter(std::int32_t timeout, char* buffer, std::int32_t length) override {
    return ReleaseShutter(timeout, buffer, length);
  }
  CameraStatus setZoomPosition(std::int32_t position) override { return SetZoomPosition(position); }
  CameraStatus setShutterAperture(std::int32_t shutter, std::int32_t aperture) override {
    return SetShutterAperture(shutter, aperture);
  }
  CameraStatus setOutputPath(const char* path) override { return SetOutputPath(path); }
  CameraStatus getOutputPath(char* buffer, std::int32_t length) override {
    return GetOutputPath(buffer, length);
  }
  CameraStatus setComment(const char* comment) override { return SetComment(comment); }
};

}  // namespace oculatra::tool
