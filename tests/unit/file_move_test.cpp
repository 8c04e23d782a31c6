// The POSIX move of a webcam picture across filesystems, where the move is a
// copy and a removal, with the removal made to fail after a complete copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "file_move.h"
#include "system_services.h"
#include "tool_fakes.h"
#include "webcam_sequence.h"

namespace oculatra::testing {
namespace {

namespace fs = std::filesystem;

// Fails as unlink does on a read-only filesystem and leaves the file where it is.
int cannotRemove(const char*) {
  errno = EROFS;
  return -1;
}

// The real framework, but its moves remove nothing.
class OriginalStays final : public tool::Framework {
 public:
  bool initialize() override { return true; }
  bool fileExists(const char* name) override { return real_.fileExists(name); }
  void removeFile(const char* name) override { real_.removeFile(name); }
  void moveFile(const char* from, const char* to) override {
    // A move that returns false becomes the exception by which the sequence learns of the failure.
    if (!tool::moveFile(from, to, cannotRemove)) throw tool::FileException{};
  }

 private:
  tool::SystemFramework real_;
};

TEST(FileMove, OriginalThatCannotBeRemovedKeepsThePictureUnderItsSavedNameOnly) {
  char workTmpl[] = "/tmp/oculatra-move-XXXXXX";
  ASSERT_NE(mkdtemp(workTmpl), nullptr);
  const fs::path work = workTmpl;
  // Borrows the unique name mkdtemp made, so that runs side by side do not share a picture.
  const fs::path picture = fs::path("/dev/shm") / (work.filename().string() + ".jpg");
  struct stat a, b;
  // On a single filesystem a plain rename would do and the removal would never be tried.
  if (stat(work.c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) {
    fs::remove_all(work);
    GTEST_SKIP() << "no second filesystem";
  }
  std::ofstream(picture) << std::string(100000, 'p');
  const fs::path previous = fs::current_path();
  // The sequence writes webcam.jpg into the current directory.
  fs::current_path(work);

  ToolFixture f;
  OriginalStays framework;
  tool::ToolServices services{f.camera, framework, f.clock, f.console};
  // A second picture is ready, so one recorded call proves that the sequence stopped by itself.
  f.camera.releases = {{STATUS_OK, picture.string(), 0}, {STATUS_OK, picture.string(), 0}};
  tool::RunWebcamSequence(services, 2, 0);

  EXPECT_EQ(f.console.err, "Error renaming file\n");
  EXPECT_EQ(f.camera.calls.size(), 1u) << "the failure ends the sequence";
  // symlink_status does not follow links, so even a dangling one would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status("webcam.jpg")));
  EXPECT_EQ(fs::file_size(picture), 100000u);
  // Leaves the work directory before it is deleted, for the tests that follow.
  fs::current_path(previous);
  fs::remove(picture);
  fs::remove_all(work);
}

}  // namespace
}  // namespace oculatra::testing
