// The framework and clock of the tool on this platform; tool/posix/ and
// tool/win32/ each implement them.
#pragma once

#include "tool_services.h"

namespace oculatra::tool {

class SystemFramework final : public Framework {
 public:
  bool initialize() override;
  bool fileExists(const char* name) override;
  void removeFile(const char* name) override;
  void moveFile(const char* from, const char* to) override;
};

class SystemClock final : public Clock {
 public:
  void loadTimeZone() override;
  std::int64_t calendarSeconds() override;
  void sleepMs(std::uint32_t milliseconds) override;
};

}  // namespace oculatra::tool
