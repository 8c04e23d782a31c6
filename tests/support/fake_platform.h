// A platform that records every call, fails on request, keeps the section in
// guarded memory, and hands each message to an in-process scripted host.
// Its clock only moves when the code under test sleeps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "command_block.h"
#include "platform.h"

namespace oculatra::testing {

enum class Call { Register, Create, Map, Unmap, Close, Send, Clock, Sleep, Lock };

struct SentMessage {
  std::int32_t command;
  std::int32_t argument;
  std::uint32_t window;
  std::string text;  // the text field as the host saw it (up to its NUL)
};

// 1024 bytes whose bytes 784 to 1023 lie on a page that may not be touched:
// any read or write there ends the test with a fault.
class GuardedSection {
 public:
  GuardedSection();
  ~GuardedSection();
  GuardedSection(const GuardedSection&) = delete;
  GuardedSection& operator=(const GuardedSection&) = delete;
  CommandBlock& block() const { return *block_; }
  unsigned char* bytes() const { return reinterpret_cast<unsigned char*>(block_); }
  // The 784 bytes that the client may touch.
  static constexpr std::size_t kClientBytes = 784;

 private:
  void* mapping_;
  CommandBlock* block_;
};

class FakePlatform final : public Platform {
 public:
  FakePlatform();

  std::uint32_t registerMessage(const char* name) noexcept override;
  SectionHandle createSection(const char* name, std::uint32_t size) noexcept override;
  void* mapSection(SectionHandle section) noexcept override;
  void unmapSection(void* view) noexcept override;
  void closeSection(SectionHandle section) noexcept override;
  std::intptr_t sendMessage(std::uint32_t window, std::uint32_t messageId) noexcept override;
  bool hostGone(std::uint32_t) noexcept override { return hostDied; }
  bool tryLockClients() noexcept override;
  std::int64_t calendarSeconds() noexcept override;
  void sleepMs(std::uint32_t milliseconds) noexcept override;

  CommandBlock& block() { return section_.block(); }
  unsigned char* bytes() { return section_.bytes(); }

  // Set by the test.
  std::uint32_t messageIdToGive = 0xC0DE;
  bool createFails = false;
  bool mapFails = false;
  bool hostDied = false;  // the host is seen gone
  // Tries of the clients' lock that fail before one succeeds (-1: every one).
  int lockBusyFor = 0;
  // Handles the message in the block; its result is what sendMessage returns.
  std::function<std::intptr_t(CommandBlock&, std::uint32_t window)> host;
  // Called at every clock read and after every sleep, for hosts that act
  // during the release wait.
  std::function<void(FakePlatform&)> onClock;
  std::function<void(FakePlatform&)> onSleep;

  // Observed.
  std::vector<Call> calls;
  std::vector<SentMessage> sent;
  std::vector<std::uint32_t> sleeps;
  std::vector<std::string> registeredNames;
  std::vector<std::string> sectionNames;
  int openHandles = 0;
  int openViews = 0;
  int mostHandles = 0;
  int mostViews = 0;
  std::int64_t nowMs = 1'700'000'000'000;  // moves only by sleeping

 private:
  GuardedSection section_;
};

}  // namespace oculatra::testing
