// The host's one log. The core, the devices and the front ends write each
// line with its severity; the front end decides where lines go and which
// are shown.
#pragma once

#include <string>

namespace oculatra::host {

// Numbered as syslog numbers its priorities, which the journal reads.
enum class Severity { Error = 3, Warning = 4, Info = 6, Debug = 7 };

class Log {
 public:
  // One line, without its newline.
  virtual void write(Severity severity, const std::string& line) = 0;

  void error(const std::string& line) { write(Severity::Error, line); }
  void warning(const std::string& line) { write(Severity::Warning, line); }
  void info(const std::string& line) { write(Severity::Info, line); }
  void debug(const std::string& line) { write(Severity::Debug, line); }

 protected:
  ~Log() = default;
};

}  // namespace oculatra::host
