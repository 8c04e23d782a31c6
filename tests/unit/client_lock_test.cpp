// One call at a time across the clients of the block: a client waits its
// turn, and goes on without the lock once its bound has passed.
#include "client_lock.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "fake_platform.h"

namespace oculatra {
namespace {

TEST(ClientLock, WaitsForTheOtherClientsThenGoesOnWithoutThem) {
  const struct Row {
    const char* name;
    int busyFor;  // tries that fail (-1: all)
    bool held;
    std::vector<std::uint32_t> firstSleeps;
  } rows[] = {
      {"free", 0, true, {}},
      {"free after three tries", 3, true, {1, 2, 4}},
      {"held by a stopped client", -1, false, {1, 2, 4, 8, 16, 20, 20}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::FakePlatform platform;
    platform.lockBusyFor = row.busyFor;
    EXPECT_EQ(awaitClientLock(platform), row.held);
    const std::vector<std::uint32_t>& sleeps = platform.sleeps;
    ASSERT_GE(sleeps.size(), row.firstSleeps.size());
    EXPECT_EQ(std::vector<std::uint32_t>(sleeps.begin(), sleeps.begin() + row.firstSleeps.size()),
              row.firstSleeps);
    const std::uint32_t waited = std::accumulate(sleeps.begin(), sleeps.end(), 0u);
    if (row.held) {
      EXPECT_EQ(sleeps.size(), row.firstSleeps.size());
    } else {
      EXPECT_GE(waited, kClientLockWaitMs);
      EXPECT_LT(waited, kClientLockWaitMs + 20);  // not a pause more
    }
  }
}

}  // namespace
}  // namespace oculatra
