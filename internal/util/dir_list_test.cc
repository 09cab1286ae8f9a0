/*
 * Tests both forms of ListDir. A directory too large for one read must give the same sorted names
 * whether it is read through a path or through a descriptor. Each failed open through a path must
 * say "open PATH: reason", and a link must be refused when its last component is not followed.
 */
#include "internal/util/dir_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/scratch_dir.h"
#include "internal/util/fd.h"

namespace util {
namespace {

class ListDirTest : public testutil::ScratchDirTest {
 protected:
  ListDirTest() : ScratchDirTest("zol-dir-list-test-") {}
};

// More names than one read of the directory returns (their records fill
// well over 100 KiB), listed whole, in byte order, without "." and "..",
// through a path and through a descriptor alike.
TEST_F(ListDirTest, ListsEveryNameOfALargeDirectoryInOrder) {
  std::vector<std::string> want;
  for (int i = 1500; i > 0; --i) {
    // Names are made in falling order, with "a" or "B" by parity, so byte order differs from both
    // creation and numeric order: "10-aaa…" sorts before "9-BBB…".
    std::string name = std::to_string(i) + "-" + std::string(80, i % 2 == 0 ? 'a' : 'B');
    ASSERT_EQ(::mkdir(Path(name).c_str(), 0755), 0) << name;
    want.push_back(name);
  }
  std::sort(want.begin(), want.end());
  auto by_path = ListDir(Dir());
  ASSERT_TRUE(by_path.ok()) << by_path.error().message();
  EXPECT_EQ(*by_path, want);
  UniqueFd fd(::open(Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // The descriptor was just opened and stands at its start; "shown" appears only in error
  // messages.
  auto by_fd = ListDir(fd.get(), "shown");
  ASSERT_TRUE(by_fd.ok()) << by_fd.error().message();
  EXPECT_EQ(*by_fd, want);
}

TEST_F(ListDirTest, FailuresNameTheOpen) {
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("dir", Path("link").c_str()), 0);
  int fd = ::open(Path("file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct Case {
    std::string path;
    bool follow_last;
    std::string error;  // empty: lists
  };
  const Case cases[] = {
      {Path("missing"), true, "open " + Path("missing") + ": no such file or directory"},
      {Path("file"), true, "open " + Path("file") + ": not a directory"},
      {Path("link"), true, ""},
      // Not followed: a link is no directory.
      {Path("link"), false, "open " + Path("link") + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The followed link leads to the empty "dir", so a success must list no names at all.
    auto names = ListDir(c.path, c.follow_last);
    if (c.error.empty()) {
      ASSERT_TRUE(names.ok()) << names.error().message();
      EXPECT_TRUE(names->empty());
    } else {
      ASSERT_FALSE(names.ok());
      EXPECT_EQ(names.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace util
