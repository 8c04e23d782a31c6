/*
 * Checks that a Unix time becomes local hours, minutes and seconds under the process's TZ setting,
 * which the test changes and then puts back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "webcam_sequence.h"

namespace oculatra::testing {
namespace {

TEST(TimeOfDayText, FollowsTheTimeZoneOfTheEnvironment) {
  const char* previous = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::string saved = previous != nullptr ? previous : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(tool::TimeOfDayText(1700000000), "22:13:20");
  // POSIX counts the offset westward, so JST-9 is nine hours ahead of UTC: 22:13:20 becomes
  // 07:13:20.
  setenv("TZ", "JST-9", 1);
  tzset();
  EXPECT_EQ(tool::TimeOfDayText(1700000000), "07:13:20");
  EXPECT_EQ(tool::TimeOfDayText(1700000000 + 3599), "08:13:19");
  if (previous != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace oculatra::testing
