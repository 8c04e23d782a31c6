// What every front end is told, whatever its device: where pictures go, and
// the faults that tests of clients ask for.
#pragma once

#include <string>

#include "host_core.h"

namespace oculatra::host {

struct HostSettings {
  std::string outputDir;  // empty: a new private directory, made at start
  ReplyFaults faults;
  // Commands answered before the host quits (stopAfter) or goes silent
  // (hangAfter) without answering the next one; -1: never.
  long stopAfter = -1;
  long hangAfter = -1;
};

}  // namespace oculatra::host
