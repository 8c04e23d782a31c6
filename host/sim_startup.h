// The start of OculatraSim shared by its front ends: the command line, the
// usage text, and the pictures directory.
#pragma once

#include <string>

#include "sim_options.h"

namespace oculatra::sim {

// Parses the command line, checks a chosen output directory and hands over
// to the front end's `runHost`; returns the process's exit status.
int startSimulatedHost(int argc, const char* const* argv, int (*runHost)(const SimOptions&));

// Where pictures go: the directory chosen on the command line, or else a new
// private one. Front ends make it once they hold the single-host lock, so a
// refused host leaves nothing behind; a directory made here is removed again
// at exit while it is still empty.
class PicturesDirectory {
 public:
  explicit PicturesDirectory(const std::string& chosen);
  ~PicturesDirectory();
  PicturesDirectory(const PicturesDirectory&) = delete;
  PicturesDirectory& operator=(const PicturesDirectory&) = delete;

  // Empty when no directory could be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool made_ = false;
};

}  // namespace oculatra::sim
