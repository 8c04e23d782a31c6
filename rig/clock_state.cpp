/*
 * Asks the kernel for its clock status and reduces it to a yes or no plus an error in
 * milliseconds; the judgement is kept apart from the system call, so it works on any given answer.
 */
#include "clock_state.h"

namespace oculatra::rig {

ClockState clockStateOf(int result, const timex& kernel) {
  ClockState state;
  // The kernel counts in microseconds: 5000 becomes 5.0 ms, which still passes.
  state.errorMs = static_cast<double>(kernel.esterror) / 1000.0;  // µs
  state.synced = result != -1 && result != TIME_ERROR && (kernel.status & STA_UNSYNC) == 0 &&
                 state.errorMs <= kMostErrorMs;
  return state;
}

ClockState readClockState() {
  // Zeroed modes make ntp_adjtime a pure query that changes no clock setting and needs no
  // privilege.
  timex kernel{};
  const int result = ntp_adjtime(&kernel);
  return clockStateOf(result, kernel);
}

}  // namespace oculatra::rig
