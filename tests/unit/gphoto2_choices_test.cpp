// Shutter speeds and apertures as the camera names them, read and put in
// step order; the files a capture downloads, sorted into picture and RAW.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "choices.h"
#include "downloads.h"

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    EXPECT_EQ(parseShutterSeconds(c.choice), c.seconds);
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

TEST(Gphoto2Downloads, TheJpegIsThePictureInEitherOrder) {
  const struct {
    std::vector<std::string> names;  // in the order the camera announces them
    std::string picture;
    std::string raw;
  } cases[] = {
      {{"IMG_1.JPG"}, ".jpg", ""},
      {{"IMG_1.JPG", "IMG_1.CR2"}, ".jpg", ".cr2"},
      {{"DSC_1.NEF", "DSC_1.JPG"}, ".jpg", ".nef"},
      {{"DSC_1.NEF"}, ".nef", ""},
      {{"capture"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.front());
    DownloadedFile picture, raw;
    for (const std::string& name : c.names) {
      keepDownloaded(picture, raw,
                     {std::vector<unsigned char>(name.begin(), name.end()), extensionOf(name)});
    }
    EXPECT_EQ(picture.extension, c.picture);
    EXPECT_EQ(raw.extension, c.raw);
    EXPECT_EQ(raw.bytes.empty(), c.raw.empty());
  }
}

}  // namespace
}  // namespace oculatra::gphoto2
