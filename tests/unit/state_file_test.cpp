// The host's state files are read only when they are regular files: a FIFO
// planted under the name is never waited for, and a directory, a link or a
// device is refused with why, never taken for an empty state.
#include "state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "temp_dir.h"

namespace oculatra::host {
namespace {

TEST(StateFile, WrittenWholeAndReadBack) {
  test::TempDir dir("oculatra-state");
  const std::string state = dir.path() + "/oculatra";
  std::string text = "left over", why;
  EXPECT_TRUE(readStateFile(state, "owed", text, why)) << "no directory yet: nothing kept";
  EXPECT_EQ(text, "");
  ASSERT_TRUE(writeStateFile(state, "owed", "line 1\nline 2\n", why)) << why;
  ASSERT_TRUE(readStateFile(state, "owed", text, why)) << why;
  EXPECT_EQ(text, "line 1\nline 2\n");
  EXPECT_TRUE(readStateFile(state, "none", text, why));
  EXPECT_EQ(text, "");
  struct stat st;
  ASSERT_EQ(stat((state + "/owed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StateFile, AnythingButARegularFileIsRefusedAtOnce) {
  test::TempDir dir("oculatra-state");
  const std::string& state = dir.path();
  std::ofstream(state + "/target") << "someone else's";
  ASSERT_EQ(mkfifo((state + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((state + "/folder").c_str(), 0700), 0);
  ASSERT_EQ(symlink((state + "/target").c_str(), (state + "/link").c_str()), 0);
  for (const char* name : {"fifo", "folder", "link"}) {
    SCOPED_TRACE(name);
    std::string text, why;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(readStateFile(state, name, text, why));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_NE(why.find(std::string("/") + name + "'"), std::string::npos) << why;
    EXPECT_EQ(text, "");
  }
  std::string text, why;
  EXPECT_FALSE(readStateFile("/dev/null", "x", text, why)) << "a state directory that is none";
}

}  // namespace
}  // namespace oculatra::host
