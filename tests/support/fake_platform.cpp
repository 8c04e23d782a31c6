/*
 * Plays the operating system for the client code. Each call implemented here is appended to
 * `calls` before its outcome is decided, so failed ones are recorded too. Opening, mapping,
 * unmapping and closing the section move the counters that reveal leaks, and a message runs `host`
 * directly on the shared block.
 */
#include "fake_platform.h"

#include <algorithm>
#include <cstring>

namespace oculatra::testing {

FakePlatform::FakePlatform() {
  // By default a host that handles the message and leaves `reply` as it is.
  host = [](CommandBlock&, std::uint32_t) -> std::intptr_t { return 1; };
}

std::uint32_t FakePlatform::registerMessage(const char* name) noexcept {
  calls.push_back(Call::Register);
  registeredNames.emplace_back(name);
  return messageIdToGive;
}

SectionHandle FakePlatform::createSection(const char* name, std::uint32_t size) noexcept {
  calls.push_back(Call::Create);
  sectionNames.emplace_back(name);
  if (createFails || size != kBlockSize) return kNoSection;
  mostHandles = std::max(mostHandles, ++openHandles);
  return 42;
}

void* FakePlatform::mapSection(SectionHandle section) noexcept {
  calls.push_back(Call::Map);
  if (mapFails || section != 42) return nullptr;
  mostViews = std::max(mostViews, ++openViews);
  return &section_.block();
}

void FakePlatform::unmapSection(void* view) noexcept {
  calls.push_back(Call::Unmap);
  if (view == &section_.block()) --openViews;
}

void FakePlatform::closeSection(SectionHandle section) noexcept {
  calls.push_back(Call::Close);
  // Only the handle given out by createSection counts; closing a stray one leaves the balance
  // alone.
  if (section == 42) --openHandles;
}

std::intptr_t FakePlatform::sendMessage(std::uint32_t window, std::uint32_t messageId) noexcept {
  calls.push_back(Call::Send);
  CommandBlock& b = section_.block();
  // Recorded before the host runs, so it keeps what the client sent even if the host overwrites
  // the block.
  sent.push_back({b.command, b.argument, window, std::string(b.text, strnlen(b.text, kTextSize))});
  if (messageId != messageIdToGive) return 0;
  return host(b, window);
}

bool FakePlatform::tryLockClients() noexcept {
  calls.push_back(Call::Lock);
  if (lockBusyFor == 0) return true;
  // With 2 the third try succeeds; -1 is never counted down, so no try does.
  if (lockBusyFor > 0) --lockBusyFor;
  return false;
}

std::int64_t FakePlatform::calendarSeconds() noexcept {
  calls.push_back(Call::Clock);
  if (onClock) onClock(*this);
  return nowMs / 1000;
}

void FakePlatform::sleepMs(std::uint32_t milliseconds) noexcept {
  calls.push_back(Call::Sleep);
  sleeps.push_back(milliseconds);
  nowMs += milliseconds;
  if (onSleep) onSleep(*this);
}

}  // namespace oculatra::testing
