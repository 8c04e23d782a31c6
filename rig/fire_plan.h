// Whether, and when, a node fires one of its cameras for a release order:
// each round once, at its instant on the node's own clock, never late.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rig_messages.h"

namespace oculatra::rig {

enum class CameraReadiness { Ready, Busy, NotConnected, NotRunning };

struct FireDecision {
  std::optional<std::int64_t> atUs;  // fire at this Unix µs (now or later); none: refused
  std::string error;                 // why not: the camera's error for the round
};

// An `at` this far past is fired at once; one further past is refused.
inline constexpr std::int64_t kLateToleranceUs = 1'000'000;
// An `at` further ahead is refused: a clock or an order gone wrong.
inline constexpr std::int64_t kFurthestAheadUs = 24LL * 3600 * 1'000'000;

// `lastRound`: the highest round this camera fired or refused (none yet).
FireDecision decideFire(const ReleaseOrder& order, std::int64_t nowUs,
                        std::optional<std::int64_t> lastRound, CameraReadiness camera);

}  // namespace oculatra::rig
