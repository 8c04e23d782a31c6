// The host's default pictures directory on POSIX: private from the instant it
// exists, whatever the umask, and gone again at exit when nothing was saved.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pictures_directory.h"
#include "user_pictures.h"

namespace oculatra::host {
namespace {

namespace fs = std::filesystem;

class PicturesDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/oculatra-pictures-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    temp_ = tmpl;
    if (const char* previous = std::getenv("TMPDIR")) previousTmpdir_ = previous;
    setenv("TMPDIR", temp_.c_str(), 1);  // where the host makes its directory
  }
  void TearDown() override {
    if (previousTmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", previousTmpdir_.c_str(), 1);
    }
    fs::remove_all(temp_);
  }
  fs::path temp_;
  std::string previousTmpdir_;
};

TEST_F(PicturesDirectoryTest, MadeUnderUmask000IsOwnerOnlyAndRemovedWhileEmpty) {
  const mode_t previous = umask(0);
  std::string made;
  {
    const PicturesDirectory pictures("");
    umask(previous);
    made = pictures.path();
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(fs::path(made).parent_path(), temp_);
    struct stat st;
    ASSERT_EQ(lstat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // No chmod follows the creation: this is the mode it was born with.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  EXPECT_FALSE(fs::exists(made));
}

TEST_F(PicturesDirectoryTest, KeepsOneWithPicturesAndNeverTouchesAChosenOne) {
  std::string made;
  {
    const PicturesDirectory pictures("");
    made = pictures.path();
    std::ofstream(fs::path(made) / "IMG_0001.jpg") << "picture";
  }
  EXPECT_TRUE(fs::exists(fs::path(made) / "IMG_0001.jpg"));
  const fs::path chosen = temp_ / "chosen";
  fs::create_directory(chosen);
  {
    const PicturesDirectory pictures(chosen.string());
    EXPECT_EQ(pictures.path(), chosen);
  }
  EXPECT_TRUE(fs::is_directory(chosen));
}

}  // namespace
}  // namespace oculatra::host

namespace oculatra::host {
namespace {

TEST(UserPicturesDir, AsTheDesktopNamesIt) {
  const std::filesystem::path config =
      std::filesystem::temp_directory_path() / ("oculatra-user-dirs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(config);
  const struct {
    const char* file;  // user-dirs.dirs; nullptr: none
    const char* expected;
  } cases[] = {
      {nullptr, "/home/u/Pictures"},
      {"XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "/home/u/Bilder"},
      {"# comment\nXDG_MUSIC_DIR=\"$HOME/M\"\n  XDG_PICTURES_DIR = \"/data/photos\"\n",
       "/data/photos"},
      {"XDG_PICTURES_DIR=\"$HOME/\"\n", "/home/u/Pictures"},  // disabled: the default
      {"XDG_PICTURES_DIR=\"relative\"\n", "/home/u/Pictures"},
      {"XDG_PICTURES_DIR=\"$HOME/unterminated\n", "/home/u/Pictures"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file != nullptr ? c.file : "no file");
    std::filesystem::remove(config / "user-dirs.dirs");
    if (c.file != nullptr) std::ofstream(config / "user-dirs.dirs") << c.file;
    EXPECT_EQ(userPicturesDir("/home/u", config.string()), c.expected);
  }
  std::filesystem::remove_all(config);
}

}  // namespace
}  // namespace oculatra::host
