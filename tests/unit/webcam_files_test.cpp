// The tool's real file operations, in a directory of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "system_services.h"
#include "tool_fakes.h"
#include "webcam_sequence.h"

namespace oculatra::testing {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh current directory, so that relative names such as webcam.jpg touch
// nothing outside it.
class WebcamFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The random number separates processes, the counter separates tests within one process.
    dir_ =
        fs::temp_directory_path() / ("oculatra-webcam-" + std::to_string(std::random_device{}()) +
                                     "-" + std::to_string(++counter));
    ASSERT_TRUE(fs::create_directory(dir_));
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The working directory goes back first, so the process does not stand in a directory that is
    // being deleted.
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before a test goes on to use it.
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path dir_;
  fs::path previous_;
  tool::SystemFramework framework_;
};

TEST_F(WebcamFiles, NewPictureReplacesTheOldWebcamFile) {
  write("webcam.jpg", "old");
  write("IMG_1.jpg", "new");
  ASSERT_TRUE(framework_.fileExists("webcam.jpg"));
  framework_.removeFile("webcam.jpg");
  EXPECT_FALSE(framework_.fileExists("webcam.jpg"));
  framework_.moveFile("IMG_1.jpg", "webcam.jpg");
  EXPECT_EQ(read("webcam.jpg"), "new");
  EXPECT_FALSE(fs::exists("IMG_1.jpg"));
}

TEST_F(WebcamFiles, FailuresAreReportedAsFileExceptions) {
  EXPECT_THROW(framework_.removeFile("missing.jpg"), tool::FileException);
  EXPECT_THROW(framework_.moveFile("missing.jpg", "webcam.jpg"), tool::FileException);
  fs::create_directory("webcam.jpg");  // a directory is no file to remove
  EXPECT_TRUE(framework_.fileExists("webcam.jpg"));
  EXPECT_THROW(framework_.removeFile("webcam.jpg"), tool::FileException);
}

TEST_F(WebcamFiles, MoveAcrossFilesystemsCopiesThenRemoves) {
  // /dev/shm is a tmpfs of its own on Linux; skip where there is none.
  const fs::path other = "/dev/shm";
  std::error_code error;
  if (!fs::is_directory(other, error)) {
    GTEST_SKIP() << "no second filesystem";
  }
  // The picture lies outside dir_, so TearDown does not remove it; the move itself has to.
  // Borrowing the name of dir_ keeps it unique in the shared directory.
  const fs::path picture = other / ("oculatra-test-" + dir_.filename().string() + ".jpg");
  write(picture, std::string(200000, 'j'));
  // A plain rename cannot cross filesystems, so the bytes have to be copied. The 200000 bytes let
  // the comparison below show that the whole content arrived.
  framework_.moveFile(picture.string().c_str(), "webcam.jpg");
  EXPECT_EQ(read("webcam.jpg"), std::string(200000, 'j'));
  EXPECT_FALSE(fs::exists(picture));
}

TEST_F(WebcamFiles, SequenceWithTheRealFramework) {
  ToolFixture f;
  // Only the framework is real here; camera, clock and console stay the fakes of the fixture.
  tool::ToolServices services{f.camera, framework_, f.clock, f.console};
  write("webcam.jpg", "old");
  write("IMG_1.jpg", "one");
  write("IMG_2.jpg", "two");
  // Relative paths are resolved against the current directory.
  f.camera.releases = {{STATUS_OK, "IMG_1.jpg", 0}, {STATUS_OK, "IMG_2.jpg", 0}};
  tool::RunWebcamSequence(services, 2, 0);
  // The first shot replaces "old" with "one" and the second replaces that with "two", so both
  // pictures have left their own names.
  EXPECT_EQ(read("webcam.jpg"), "two");
  EXPECT_FALSE(fs::exists("IMG_1.jpg"));
  EXPECT_FALSE(fs::exists("IMG_2.jpg"));
  EXPECT_EQ(f.console.err, "");
}

}  // namespace
}  // namespace oculatra::testing
