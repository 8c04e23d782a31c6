/*
 * Writes a line's bytes by length, then a newline and a flush, so lines sent to the two streams
 * appear in call order.
 */
#pragma once

#include <cstdio>

#include "tool_services.h"

namespace oculatra::tool {

class StandardConsole final : public Console {
 public:
  void outLine(const std::string& text) override { write(stdout, text); }
  void errLine(const std::string& text) override { write(stderr, text); }

 private:
  static void write(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
  }
};

}  // namespace oculatra::tool
