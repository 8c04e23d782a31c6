// Whether this machine's clock can be trusted to fire a rig's round at the
// same instant as the others: the kernel's own view (ntp_adjtime), kept up
// by chrony or linuxptp.
#pragma once

#include <sys/timex.h>

namespace oculatra::rig {

// A clock whose estimated error is larger fires too far from the others.
inline constexpr double kMostErrorMs = 5.0;

struct ClockState {
  bool synced = false;  // disciplined, and within kMostErrorMs
  double errorMs = 0;   // the kernel's estimated error
};

// From ntp_adjtime's answer (`result`) and what it filled in.
ClockState clockStateOf(int result, const timex& kernel);
ClockState readClockState();

}  // namespace oculatra::rig
