// Checking a setting by name and value against what the camera said of it,
// and the block's step numbers of a setting's values: one set of rules for
// every device, so that every host refuses alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "camera_device.h"

namespace oculatra::host {

// The setting named `name`, or null.
const CameraSetting* findSetting(const CameraDescription& description, const std::string& name);
CameraSetting* findSetting(CameraDescription& description, const std::string& name);

// Why `value` cannot be given to the setting named `name` (null: the camera
// has none so named); empty when it can.
std::string refusalFor(const CameraSetting* setting, const std::string& name,
                       const std::string& value);

// The step number of `value` in a setting the block's commands reach; none
// where the setting has no steps or the value is not one of them.
std::optional<std::int32_t> stepOf(const CameraSetting& setting, const std::string& value);
// The value a step number stands for; none when the step is not one.
std::optional<std::string> valueOfStep(const CameraSetting& setting, std::int32_t step);

// Whether two descriptions say the same in every field.
bool sameDescription(const CameraDescription& a, const CameraDescription& b);

// The whole of `text` as a positive number in the C locale's notation
// ("5.6", ".5"); none for anything else.
std::optional<double> positiveNumber(const std::string& text);

// A range's value as text, without trailing zeros ("2", "0.5").
std::string rangeText(double value);

}  // namespace oculatra::host
