// The camera's description as the camera channel sends it.
#pragma once

#include <nlohmann/json.hpp>

#include "camera_device.h"

namespace oculatra::host {

nlohmann::json cameraJson(const CameraDescription& description);

}  // namespace oculatra::host
