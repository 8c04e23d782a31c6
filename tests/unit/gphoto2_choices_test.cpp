// Shutter speeds and apertures as the camera names them, read and put in
// step order; comments as the pictures' metadata carries them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "choices.h"
#include "comment_text.h"

namespace oculatra::gphoto2 {
namespace {

TEST(Gphoto2Choices, ReadsTheNamesCamerasUse) {
  const struct {
    std::string choice;
    std::optional<double> seconds;
    std::optional<double> fNumber;
  } cases[] = {
      {"1/4000", 1.0 / 4000, std::nullopt},
      {"0.5", 0.5, 0.5},
      {"30", 30, 30},
      {"1.0000s", 1.0, std::nullopt},
      {"2\"", 2, std::nullopt},
      {"f/5.6", std::nullopt, 5.6},
      {"5.6", 5.6, 5.6},
      {"F8", std::nullopt, 8},
      {"bulb", std::nullopt, std::nullopt},
      {"auto", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"1/0", std::nullopt, std::nullopt},
      {"1/125s", 1.0 / 125, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"1/x", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    EXPECT_EQ(host::shutterSeconds(c.choice), c.seconds);
    EXPECT_EQ(parseFNumber(c.choice), c.fNumber);
  }
}

TEST(Gphoto2Choices, StepZeroIsTheLongestTimeAndTheWidestAperture) {
  EXPECT_EQ(shutterSteps({"1/4000", "bulb", "0.5", "30", "1/60", "auto"}),
            (std::vector<std::string>{"30", "0.5", "1/60", "1/4000"}));
  // As the virtual PTP camera names them.
  EXPECT_EQ(shutterSteps({"0.0100s", "1.0000s", "0.0001s", "0.1000s"}),
            (std::vector<std::string>{"1.0000s", "0.1000s", "0.0100s", "0.0001s"}));
  EXPECT_EQ(apertureSteps({"f/8", "f/2.8", "f/22", "auto", "f/5.6"}),
            (std::vector<std::string>{"f/2.8", "f/5.6", "f/8", "f/22"}));
}

TEST(CommentText, Utf8StaysAndEightBitTextIsWindows1252) {
  const struct {
    std::string bytes;
    std::string utf8;
    bool ascii;
  } cases[] = {
      {"lab bench", "lab bench", true},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC", false},  // valid UTF-8
      {"caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC", false},              // Windows-1252
      {"\x81\x8D", "\xC2\x81\xC2\x8D", false},  // undefined in 1252: kept as code points
      {"\xC0\xAF", "\xC3\x80\xC2\xAF", false},  // an overlong form is not UTF-8
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC", false},  // nor a surrogate
      {"\xE2\x82", "\xC3\xA2\xE2\x80\x9A", false},              // nor a cut sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(commentAsUtf8(c.bytes), c.utf8);
    EXPECT_EQ(isAscii(c.bytes), c.ascii);
    EXPECT_TRUE(isValidUtf8(commentAsUtf8(c.bytes)));
  }
}

}  // namespace
}  // namespace oculatra::gphoto2
