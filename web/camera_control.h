// A question to a camera host's camera channel (control_wire.h), from one of
// the web server's job threads: connect, ask, read the answer, all within a
// bound, so that a host that hangs holds a request up for that long only.
#pragma once

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace oculatra::web {

struct ControlAnswer {
  std::optional<nlohmann::json> answer;  // the host's, as it gave it
  std::string problem;                   // else why none came ("Oculatra is not running")
};

// `camera`: "" for the default camera. `cancel`, where given, ends the wait
// (within a fifth of a second) once it is set: the server stops.
ControlAnswer askCamera(const std::string& camera, const nlohmann::json& request,
                        std::chrono::milliseconds limit, const std::atomic<bool>* cancel = nullptr);

}  // namespace oculatra::web
