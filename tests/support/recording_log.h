// A log that keeps its lines, for tests to read.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "log.h"

namespace oculatra::host {

struct RecordingLog final : Log {
  void write(Severity severity, const std::string& line) override {
    lines.emplace_back(severity, line);
  }
  // Every line, each ended by a newline.
  std::string text() const {
    std::string all;
    for (const auto& [severity, line] : lines) all += line + "\n";
    return all;
  }

  std::vector<std::pair<Severity, std::string>> lines;
};

}  // namespace oculatra::host
