// Picture names: the pattern's codes, what it refuses, and the numbers read
// back from the names it made.
#include "file_name_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace oculatra::host {
namespace {

std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  return local;
}

FileNamePattern patternOf(const std::string& text) {
  std::string why;
  const auto pattern = FileNamePattern::parse(text, why);
  EXPECT_TRUE(pattern) << text << ": " << why;
  return pattern ? *pattern : FileNamePattern::standard();
}

TEST(FileNamePattern, ExpandsEveryCode) {
  const std::tm when = at(2026, 3, 7, 9, 5, 1);
  struct Case {
    const char* pattern;
    long number;
    const char* cameraName;
    const char* name;
  };
  const Case cases[] = {
      {"IMG_%n", 1, "", "IMG_0001"},
      {"IMG_%n", 123456, "", "IMG_123456"},
      {"%Y%m%d-%H%M%S", 1, "", "20260307-090501"},
      {"%Y-%m-%d/%H/shot_%n", 42, "", "2026-03-07/09/shot_0042"},
      {"%f", 3, "DSC_0042", "DSC_0042"},
      {"%n_%f", 3, "DSC_0042", "0003_DSC_0042"},
      {"100%%-%n", 9, "", "100%-0009"},
      // A camera name that would leave the folder or name nothing.
      {"%f", 1, "a/../b", "a_.._b"},
      {"%f", 1, "..", "_"},
      {"x/%f", 1, "", "x/_"},
      {"%f", 1, "tab\there", "tab_here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(patternOf(c.pattern).expand(c.number, when, c.cameraName), c.name);
  }
  EXPECT_EQ(std::string(FileNamePattern::kDefault), "IMG_%n");
  EXPECT_EQ(FileNamePattern::standard().expand(7, when, "x"), "IMG_0007");
}

TEST(FileNamePattern, TheHostsCameraNameIsCameraUntilItHasOne) {
  const std::tm when = at(2026, 3, 7, 9, 5, 1);
  FileNamePattern pattern = patternOf("%c/%c_%n");
  EXPECT_EQ(pattern.expand(3, when, "DSC_0042"), "camera/camera_0003");
  pattern.setHostName("left-2");
  EXPECT_EQ(pattern.expand(3, when, "DSC_0042"), "left-2/left-2_0003");
  // Its numbers are read back from names of this camera only.
  FileNamePattern flat = patternOf("%c_%n");
  flat.setHostName("left");
  EXPECT_EQ(flat.numberIn("left_0012.jpg"), 12);
  EXPECT_EQ(flat.numberIn("right_0099.jpg"), 0);
  EXPECT_EQ(flat.numberIn("camera_0099.jpg"), 0);
}

TEST(FileNamePattern, RefusesWhatCannotNameAPictureInsideTheDirectory) {
  struct Case {
    std::string pattern;
    const char* why;  // a part of the reason
  };
  const Case cases[] = {
      {"", "empty"},
      {"IMG_%q", "unknown code '%q'"},
      {"IMG_%", "lone '%'"},
      {"/abs/%n", "begins with '/'"},
      {"../up/%n", "'..'"},
      {"a/../%n", "'..'"},
      {"a/./%n", "'.'"},
      {"a//%n", "empty folder"},
      {"dated/", "without a name"},
      {std::string(240, 'x'), "fit in 259 bytes"},
      {"%f/%f", "fit in 259 bytes"},  // each camera name may be 127 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::string why;
    EXPECT_FALSE(FileNamePattern::parse(c.pattern, why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  // The longest that fits: 239 bytes before the extension.
  std::string why;
  EXPECT_TRUE(FileNamePattern::parse(std::string(230, 'x') + "%n", why)) << why;
  EXPECT_FALSE(FileNamePattern::parse(std::string(231, 'x') + "%n", why));
}

TEST(FileNamePattern, ReadsTheNumberBackFromTheNamesItMade) {
  struct Case {
    const char* pattern;
    const char* name;
    long number;
  };
  const Case cases[] = {
      {"IMG_%n", "IMG_0042.jpg", 42},
      {"IMG_%n", "IMG_0042-1.cr2", 42},
      {"IMG_%n", "IMG_0042", 42},
      {"IMG_%n", "IMG_123456789.jpg", 123456789},
      {"IMG_%n", "IMG_1234567890.jpg", 0},  // longer than any number given
      {"IMG_%n", "IMG_42x.jpg", 0},
      {"IMG_%n", "img_0042.jpg", 0},
      {"IMG_%n", "webcam.jpg", 0},
      {"%Y%m%d_%n", "20261217_0007.jpg", 7},
      {"%Y%m%d_%n", "2026121_0007.jpg", 0},
      {"%f-%n", "DSC-0001-0005.nef", 5},  // a camera name with the separator in it
      {"%n%H", "001223.jpg", 12},
      {"%Y/IMG_%n", "IMG_0042.jpg", 0},  // folders: the host's memory tells
      {"%Y%m%d", "20261217.jpg", 0},     // no number in the names
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.name);
    EXPECT_EQ(patternOf(c.pattern).numberIn(c.name), c.number);
  }
}

}  // namespace
}  // namespace oculatra::host
