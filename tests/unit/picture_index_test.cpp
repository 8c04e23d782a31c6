// The picture list kept from the directory's changes: what is added,
// renamed, touched and removed behind its back is in the next listing, in
// order, and a directory moved away and made again is read afresh.
#include "picture_index.h"

#include "temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace oculatra::web {
namespace {

namespace fs = std::filesystem;

class PictureIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(dir_); }

  void put(const std::string& name, std::time_t mtime) const {
    const std::string path = dir_ + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(write(fd, "\xff\xd8", 2), 2);
    close(fd);
    touch(name, mtime);
  }
  void touch(const std::string& name, std::time_t mtime) const {
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), times, 0), 0);
  }
  std::vector<std::string> names(std::size_t limit = 100) {
    std::vector<std::string> out;
    for (const PictureEntry& entry : index_.newest(dir_, limit)) out.push_back(entry.name);
    return out;
  }

  test::TempDir temp_{"oculatra-index"};
  const std::string root_ = temp_.path();
  std::string dir_ = root_ + "/pictures";
  PictureIndex index_;
};

using Names = std::vector<std::string>;

TEST_F(PictureIndexTest, FollowsChangesBehindItsBack) {
  put("A.jpg", 1000);
  put("B.jpg", 2000);
  EXPECT_EQ(names(), (Names{"B.jpg", "A.jpg"}));
  put("C.jpg", 3000);
  fs::rename(dir_ + "/B.jpg", dir_ + "/D.jpg");
  touch("A.jpg", 4000);
  fs::remove(dir_ + "/C.jpg");
  put("E.nef", 500);
  put("notes.txt", 5000);
  put("webcam.jpg", 5000);
  fs::create_symlink(dir_ + "/A.jpg", dir_ + "/F.jpg");
  EXPECT_EQ(names(), (Names{"A.jpg", "D.jpg", "E.nef"}));
  EXPECT_EQ(names(2), (Names{"A.jpg", "D.jpg"}));
  // A picture replaced under its name, as a host saving again would.
  put("D.jpg", 6000);
  EXPECT_EQ(names(), (Names{"D.jpg", "A.jpg", "E.nef"}));
}

TEST_F(PictureIndexTest, ADirectoryMovedAwayAndMadeAgainIsReadAfresh) {
  put("A.jpg", 1000);
  EXPECT_EQ(names(), (Names{"A.jpg"}));
  fs::rename(dir_, root_ + "/old");
  EXPECT_EQ(names(), Names{});
  fs::create_directory(dir_);
  put("B.jpg", 1000);
  EXPECT_EQ(names(), (Names{"B.jpg"}));
  fs::remove(dir_ + "/B.jpg");
  EXPECT_EQ(names(), Names{});
}

TEST_F(PictureIndexTest, AnotherDirectoryReplacesTheFirst) {
  put("A.jpg", 1000);
  EXPECT_EQ(names(), (Names{"A.jpg"}));
  const std::string first = dir_;
  dir_ = root_ + "/other";
  fs::create_directory(dir_);
  put("B.jpg", 1000);
  EXPECT_EQ(names(), (Names{"B.jpg"}));
  dir_ = first;
  put("C.jpg", 2000);  // while the other one was watched
  EXPECT_EQ(names(), (Names{"C.jpg", "A.jpg"}));
}

TEST_F(PictureIndexTest, PicturesInFoldersAreListedByTheirPathInside) {
  fs::create_directories(dir_ + "/day1");
  put("day1/A.jpg", 1000);
  put("B.jpg", 2000);
  EXPECT_EQ(names(), (Names{"B.jpg", "day1/A.jpg"}));
  put("day1/C.jpg", 3000);  // a file in a folder already watched
  EXPECT_EQ(names(), (Names{"day1/C.jpg", "B.jpg", "day1/A.jpg"}));
  fs::create_directories(dir_ + "/day2/morning");
  put("day2/morning/D.jpg", 4000);  // in folders made since
  fs::create_directories(dir_ + "/.hidden");
  put(".hidden/E.jpg", 5000);
  fs::create_directory_symlink(dir_ + "/day1", dir_ + "/linked");
  std::string deep = "";
  for (std::size_t i = 0; i <= kMaxPictureDepth; ++i) deep += "d/";
  fs::create_directories(dir_ + "/" + deep);
  put(deep + "F.jpg", 6000);
  EXPECT_EQ(names(), (Names{"day2/morning/D.jpg", "day1/C.jpg", "B.jpg", "day1/A.jpg"}));
  fs::remove_all(dir_ + "/day1");
  EXPECT_EQ(names(), (Names{"day2/morning/D.jpg", "B.jpg"}));
}

TEST(PictureStore, APathInsideTheDirectoryIsOpenedThroughNoLink) {
  test::TempDir temp("oculatra-store");
  const std::string dir = temp.path();
  fs::create_directories(dir + "/day");
  std::ofstream(dir + "/day/A.jpg") << "jpeg";
  fs::create_directory_symlink(dir + "/day", dir + "/link");
  fs::create_symlink(dir + "/day/A.jpg", dir + "/day/B.jpg");
  EXPECT_TRUE(openPicture(dir, "day/A.jpg"));
  EXPECT_EQ(openPicture(dir, "day/A.jpg")->entry.name, "day/A.jpg");
  for (const char* refused : {"link/A.jpg", "day/B.jpg", "../A.jpg", "day/../day/A.jpg",
                              "./day/A.jpg", "day//A.jpg", "/day/A.jpg", "day/", ".day/A.jpg"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(openPicture(dir, refused));
  }
  std::string deepest;
  for (std::size_t i = 0; i < kMaxPictureDepth; ++i) deepest += "d/";
  EXPECT_TRUE(isPicturePath(deepest + "c.jpg"));
  EXPECT_FALSE(isPicturePath("d/" + deepest + "c.jpg"));
}

}  // namespace
}  // namespace oculatra::web
