// The start of OculatraSim shared by its front ends: the command line and the
// usage text.
#pragma once

#include "sim_options.h"

namespace oculatra::sim {

// Parses the command line, checks a chosen output directory and hands over
// to the front end's `runHost`; returns the process's exit status.
int startSimulatedHost(int argc, const char* const* argv, int (*runHost)(const SimOptions&));

}  // namespace oculatra::sim
