/*
 * Decides on a release order from its arguments alone: it reads no clock, waits for nothing and
 * stores nothing. The round number is judged first, then the time, then the camera, so a repeated
 * round is reported as such even when the camera is busy. The caller must carry `lastRound`
 * forward, or a repeated order would fire again.
 */
#include "fire_plan.h"

namespace oculatra::rig {

FireDecision decideFire(const ReleaseOrder& order, std::int64_t nowUs,
                        std::optional<std::int64_t> lastRound, CameraReadiness camera) {
  const std::string round = "round " + std::to_string(order.round);
  // After round 7, orders for 7 and below are refused and 8 goes on.
  if (lastRound && order.round <= *lastRound) return {std::nullopt, round + " was fired already"};
  const std::int64_t atUs = order.atMs ? *order.atMs * 1000 : nowUs;
  // Exactly one second late still passes.
  if (nowUs - atUs > kLateToleranceUs) {
    return {std::nullopt, round + " was due " + std::to_string((nowUs - atUs) / 1000) +
                              " ms ago: not fired late"};
  }
  if (atUs - nowUs > kFurthestAheadUs) {
    return {std::nullopt, round + " is due more than a day from now: not fired"};
  }
  switch (camera) {
    case CameraReadiness::Ready:
      // An order 300 ms late gets the present time, so the returned instant does not lie in the
      // past.
      return {atUs > nowUs ? atUs : nowUs, {}};
    case CameraReadiness::Busy:
      return {std::nullopt, "Camera is busy"};
    case CameraReadiness::NotConnected:
      return {std::nullopt, "Camera is not connected"};
    case CameraReadiness::NotRunning:
      break;
  }
  return {std::nullopt, "Oculatra is not running"};
}

}  // namespace oculatra::rig
