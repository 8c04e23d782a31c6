/*
 * Turns a camera description into one JSON object: cameraJson walks the storages and settings in
 * their given order, and settingJson builds the object of one setting. A number that is not known
 * becomes null and keeps its key, while the keys of a setting vary with its kind and its steps, so
 * a reader has to look for those before using them.
 */
#include "camera_json.h"

#include "camera_settings.h"

namespace oculatra::host {

using nlohmann::json;

namespace {

const char* kindName(CameraSetting::Kind kind) {
  switch (kind) {
    case CameraSetting::Kind::Choice:
      return "choice";
    case CameraSetting::Kind::Range:
      return "range";
    case CameraSetting::Kind::Toggle:
      return "toggle";
    case CameraSetting::Kind::Text:
      return "text";
  }
  // Reached only with a value outside the cases above. As the switch has no default, a compiler
  // can warn when a new kind is not named here.
  return "text";
}

json settingJson(const CameraSetting& setting) {
  json out = {{"name", setting.name},
              {"label", setting.label},
              {"kind", kindName(setting.kind)},
              {"value", setting.value},
              {"read_only", setting.readOnly}};
  if (setting.kind == CameraSetting::Kind::Choice) out["choices"] = setting.choices;
  if (setting.kind == CameraSetting::Kind::Range) {
    out["low"] = setting.low;
    out["high"] = setting.high;
    out["increment"] = setting.increment;
  }
  // The block's step numbers: each choice's, or the range's from its low end.
  if (setting.steps == CameraSetting::Steps::ByChoice) {
    out["steps"] = setting.choiceSteps;
  } else if (setting.steps == CameraSetting::Steps::ByRange) {
    out["steps"] = {{"first", setting.low}, {"increment", setting.increment}};
  }
  if (setting.steps != CameraSetting::Steps::None) {
    // Null when stepOf finds no step for the present value. A setting without steps has no "step"
    // key at all, so the two cases stay distinct.
    const std::optional<std::int32_t> step = stepOf(setting, setting.value);
    out["step"] = step ? json(*step) : json(nullptr);
  }
  return out;
}

}  // namespace

json cameraJson(const CameraDescription& description) {
  json storages = json::array();
  for (const CameraStorage& storage : description.storages) {
    storages.push_back(
        {{"name", storage.name},
         {"free_bytes", storage.freeBytes ? json(*storage.freeBytes) : json(nullptr)},
         {"shots_left", storage.shotsLeft ? json(*storage.shotsLeft) : json(nullptr)}});
  }
  json settings = json::array();
  for (const CameraSetting& setting : description.settings)
    settings.push_back(settingJson(setting));
  // Stays null unless a percentage or a level text is known. With either one both keys are
  // written: 80 percent and no text gives "percent" 80 and "level" "".
  json battery = nullptr;
  if (description.batteryPercent || !description.battery.empty()) {
    battery = {
        {"percent", description.batteryPercent ? json(*description.batteryPercent) : json(nullptr)},
        {"level", description.battery}};
  }
  return {{"model", description.model},
          {"serial", description.serial},
          {"lens", description.lens.empty() ? json(nullptr) : json(description.lens)},
          {"battery", battery},
          {"storages", storages},
          {"bulb", description.bulb},
          {"settings", settings}};
}

}  // namespace oculatra::host
