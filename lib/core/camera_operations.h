// The seven operations, written against the platform layer. The exported C
// functions call these with the target's platform backend.
#pragma once

#include <cstdint>

#include "OculatraLib.h"
#include "command_block.h"
#include "platform.h"

namespace oculatra {

inline constexpr std::int32_t MAX_RELEASE_TIMEOUT_SECONDS = 60;
inline constexpr std::uint32_t RELEASE_POLL_INTERVAL_MS = 500;

CameraStatus pingCamera(Platform& platform) noexcept;
CameraStatus releaseShutter(Platform& platform, std::int32_t timeout, char* buffer,
                            std::int32_t length) noexcept;
CameraStatus setZoomPosition(Platform& platform, std::int32_t position) noexcept;
CameraStatus setShutterAperture(Platform& platform, std::int32_t shutter,
                                std::int32_t aperture) noexcept;
CameraStatus setOutputPath(Platform& platform, const char* path) noexcept;
CameraStatus getOutputPath(Platform& platform, char* buffer, std::int32_t length) noexcept;
CameraStatus setComment(Platform& platform, const char* comment) noexcept;

}  // namespace oculatra
