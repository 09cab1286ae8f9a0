/*
 * Tests that copying a package tree reproduces content, permission bits and link text, and that
 * moving a tree leaves exactly what the copy would. Each test builds a source under the fixture's
 * fresh `root_`, sets its own umask, runs `CopyDirN` or `MoveDirN` and reads the result back.
 * `Snapshot` flattens a tree into text so that the moved and copied trees can be compared as whole
 * strings.
 */
#include "internal/cli/package_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "internal/cli/tree_testing.h"
#include "internal/util/dir_list.h"
#include "internal/util/files.h"
#include "internal/util/strings.h"

namespace cli {
namespace {

using CopyDir = TreeTest;

TEST_F(CopyDir, CopiesModesContentAndLinkText) {
  std::string src = root_ + "/src", dst = root_ + "/stage/files";
  Put(src + "/bin/tool", "tool bytes", 0755);
  Put(src + "/etc/conf", "conf", 0640);
  Put(src + "/private/secret", "s", 0600);
  ASSERT_EQ(::chmod((src + "/private").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("../nowhere/target", (src + "/bin/dangling").c_str()), 0);
  ASSERT_TRUE(util::EnsureDir(src + "/empty").ok());

  ::umask(027);
  // Under umask 027, a file's expected mode is its source bits with the umask removed. Directories
  // are expected to keep their source bits.
  util::Error err = CopyDirN(src, dst);
  ASSERT_TRUE(err.ok()) << err.message();

  EXPECT_EQ(Read(dst + "/bin/tool"), "tool bytes");
  EXPECT_EQ(Mode(dst + "/bin/tool"), 0750u);  // the source's bits less the umask
  // 0640 with 027 removed stays 0640, since the umask removes no bit that is set.
  EXPECT_EQ(Mode(dst + "/etc/conf"), 0640u);
  EXPECT_EQ(Mode(dst + "/private"), 0700u);  // directories exactly
  // 0755 with 027 removed would be 0750, so expecting 0755 shows that directories ignore the
  // umask.
  EXPECT_EQ(Mode(dst + "/bin"), 0755u);
  EXPECT_EQ(Link(dst + "/bin/dangling"), "../nowhere/target");
  EXPECT_TRUE(util::Exists(dst + "/empty"));
}

TEST_F(CopyDir, DirectoryModeIsExactWhateverTheUmask) {
  std::string src = root_ + "/src";
  Put(src + "/open/f", "", 0644);
  ASSERT_EQ(::chmod((src + "/open").c_str(), 0777), 0);
  ::umask(077);
  ASSERT_TRUE(CopyDirN(src, root_ + "/dst").ok());
  EXPECT_EQ(Mode(root_ + "/dst/open"), 0777u);
  // The directory keeps 0777 under umask 077, while the file's 0644 with 077 removed gives 0600.
  EXPECT_EQ(Mode(root_ + "/dst/open/f"), 0600u);
}

TEST_F(CopyDir, ReplacesALinkAlreadyAtTheDestination) {
  std::string src = root_ + "/src", dst = root_ + "/dst";
  ASSERT_TRUE(util::EnsureDir(src).ok());
  ASSERT_EQ(::symlink("new-target", (src + "/l").c_str()), 0);
  ASSERT_TRUE(util::EnsureDir(dst).ok());
  ASSERT_EQ(::symlink("old-target", (dst + "/l").c_str()), 0);
  ASSERT_TRUE(CopyDirN(src, dst).ok());
  EXPECT_EQ(Link(dst + "/l"), "new-target");
}

TEST_F(CopyDir, EmptySourceMakesNoDestination) {
  ASSERT_TRUE(util::EnsureDir(root_ + "/src").ok());
  ASSERT_TRUE(CopyDirN(root_ + "/src", root_ + "/dst").ok());
  // An empty source leaves no destination at all, not even an empty directory.
  EXPECT_FALSE(util::Exists(root_ + "/dst"));
  // A missing source fails when it is opened, and the error text names the path.
  EXPECT_EQ(CopyDirN(root_ + "/absent", root_ + "/dst").message(),
            "open " + root_ + "/absent: no such file or directory");
}

TEST_F(CopyDir, NeverWritesThroughALinkInTheDestination) {
  std::string src = root_ + "/src", outside = root_ + "/outside";
  Put(src + "/sub/f", "payload", 0644);
  Put(src + "/z", "payload", 0644);
  Put(outside + "/z", "original", 0644);
  // A directory of the tree where the destination has a link out, and a file
  // where it has a link to a file outside.
  std::string dir_dst = root_ + "/dst1", file_dst = root_ + "/dst2";
  ASSERT_TRUE(util::EnsureDir(dir_dst).ok());
  ASSERT_EQ(::symlink(outside.c_str(), (dir_dst + "/sub").c_str()), 0);
  ASSERT_TRUE(util::EnsureDir(file_dst).ok());
  ASSERT_EQ(::symlink((outside + "/z").c_str(), (file_dst + "/z").c_str()), 0);
  // Both copies must fail rather than follow the destination's links: one link stands where a
  // directory goes, the other where a file goes.
  EXPECT_FALSE(CopyDirN(src, dir_dst).ok());
  EXPECT_FALSE(CopyDirN(src, file_dst).ok());
  EXPECT_FALSE(util::Exists(outside + "/f"));
  EXPECT_EQ(Read(outside + "/z"), "original");
}

TEST_F(CopyDir, SpecialFileFailsInsteadOfHanging) {
  std::string src = root_ + "/src";
  ASSERT_TRUE(util::EnsureDir(src).ok());
  ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0644), 0);
  util::Error err = CopyDirN(src, root_ + "/dst");
  // Reading a FIFO would block until a writer appears, so the copy must refuse it by type instead.
  EXPECT_EQ(err.message(), "copy " + src + "/pipe: not a regular file");
}

using MoveDir = TreeTest;

// Type, mode, and content or link text of everything below `top`, by path.
std::string Snapshot(const std::string& top, const std::string& rel = "") {
  std::string out;
  // A missing tree gives a fixed word, so an absent destination compares equal on both sides.
  if (!util::Exists(top)) return "absent";
  auto names = util::ListDir(rel.empty() ? top : top + "/" + rel);
  if (!names.ok()) return "<" + names.error().message() + ">";
  for (const std::string& n : *names) {
    const std::string r = rel.empty() ? n : rel + "/" + n, p = top + "/" + r;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return "<lstat " + p + ">";
    // `%o` prints the whole `st_mode`, file-type bits included, so a change of type shows up as
    // well as a change of permissions.
    out += util::Sprintf("%s %o ", r.c_str(), st.st_mode);
    if (S_ISDIR(st.st_mode)) {
      out += '\n';  // not "\n" + ...: GCC 12 reports a false -Wrestrict there at -O3
      out += Snapshot(top, r);
    } else if (S_ISLNK(st.st_mode)) {
      char buf[PATH_MAX];
      // `readlink` adds no terminating NUL, so the length `k` bounds the text; a failure yields
      // empty text.
      ssize_t k = ::readlink(p.c_str(), buf, sizeof buf);
      out += "-> " + std::string(buf, k < 0 ? 0 : static_cast<size_t>(k)) + "\n";
    } else {
      auto text = util::ReadFile(p);
      out += (text.ok() ? *text : "<unreadable>") + "\n";
    }
  }
  return out;
}

// The move stands in for the copy at install: whatever way it takes, the
// tree it leaves must be the one the copy would have made.
TEST_F(MoveDir, LeavesWhatTheCopyLeaves) {
  struct Case {
    const char* name;
    bool link_top;  // the tree is reached through a link to it
    bool empty;
  };
  // The cases are an ordinary tree, a source reached through a link to it, and an empty tree.
  for (const Case& c : {Case{"tree", false, false}, Case{"linked", true, false}, Case{"empty", false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string base = root_ + "/" + c.name;
    // Both sides get identical source trees, so the copy serves as the reference for the move.
    for (const char* side : {"/copy", "/move"}) {
      const std::string src = base + side + "/src";
      ASSERT_TRUE(util::EnsureDir(src + "/data").ok());
      if (!c.empty) {
        Put(src + "/data/bin/tool", "tool bytes", 0777);
        Put(src + "/data/etc/conf", "conf", 0666);
        Put(src + "/data/private/secret", "s", 0600);
        ASSERT_EQ(::chmod((src + "/data/private").c_str(), 0700), 0);
        ASSERT_EQ(::chmod((src + "/data/bin").c_str(), 0777), 0);
        ASSERT_EQ(::symlink("../nowhere", (src + "/data/bin/dangling").c_str()), 0);
        ASSERT_TRUE(util::EnsureDir(src + "/data/empty").ok());
      }
      ASSERT_EQ(::chmod((src + "/data").c_str(), 0700), 0);
      if (c.link_top) {
        ASSERT_EQ(::symlink("data", (src + "/top").c_str()), 0);
      }
    }
    // With `link_top`, the argument is the link `top` rather than `data` itself.
    const std::string from = c.link_top ? "/src/top" : "/src/data";
    ::umask(027);
    util::Error copied = CopyDirN(base + "/copy" + from, base + "/copy/dst");
    util::Error moved = MoveDirN(base + "/move" + from, base + "/move/dst");
    ::umask(022);
    ASSERT_TRUE(copied.ok()) << copied.message();
    ASSERT_TRUE(moved.ok()) << moved.message();
    EXPECT_EQ(Snapshot(base + "/move/dst"), Snapshot(base + "/copy/dst"));
    // Like the copy, the move must leave no destination when the source is empty.
    EXPECT_EQ(util::Exists(base + "/move/dst"), !c.empty);
  }
}

}  // namespace
}  // namespace cli
