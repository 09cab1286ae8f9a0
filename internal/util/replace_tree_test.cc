/*
 * Tests ReplaceTree, UndoReplaceTree and TreeGuard on real directories, each case in a fresh
 * TempDir. Every tree holds a "mark" file saying "new" or "old". Layout renders the top directory
 * from those marks, and Stable masks the holder's random characters, so each outcome is checked as
 * one string. Failures are injected through opts.rename, which counts its calls and fails chosen
 * ones with a given errno; all other calls do the real renameat2.
 */
#include "internal/util/replace_tree.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "internal/util/dir_list.h"
#include "internal/util/files.h"
#include "internal/util/tempdir.h"

namespace util {
namespace {

// What sits in the directory `top`: each entry and, for a directory, the
// "mark" file in it, or for an entry a level down, its holder's contents.
std::string Layout(const std::string& top) {
  std::string out;
  auto names = ListDir(top);
  if (!names.ok()) return names.error().message();
  for (const std::string& n : *names) {
    // An entry with its own mark is a tree. One without is taken as a holder made by SetAside: its
    // children are shown in brackets, and "?" stands for a child that has no mark.
    auto mark = ReadFile(top + "/" + n + "/mark");
    if (mark.ok()) {
      out += n + "=" + *mark + " ";
      continue;
    }
    auto inner = ListDir(top + "/" + n);
    out += n + "[";
    for (const std::string& i : inner.ok() ? *inner : std::vector<std::string>{}) {
      auto m = ReadFile(top + "/" + n + "/" + i + "/mark");
      out += i + "=" + (m.ok() ? *m : "?");
    }
    out += "] ";
  }
  return out;
}

// The holder's random part, replaced so a layout can be compared.
std::string Stable(std::string layout) {
  const std::string infix = ".held-";
  // Each ".held-" has the six characters after it overwritten. For example,
  // "app.held-a1B2c3[old=old] " becomes "app.held-XXXXXX[old=old] ". Searching again from at + 1
  // visits each occurrence once.
  for (size_t at = layout.find(infix); at != std::string::npos; at = layout.find(infix, at + 1)) {
    layout.replace(at + infix.size(), 6, "XXXXXX");
  }
  return layout;
}

// A new tree at `staging` marked "new" and, when `target` is given, an old
// one there marked "old".
void LayTrees(const std::string& staging, const std::string& target) {
  ASSERT_TRUE(MkdirAll(staging, 0755).ok());
  ASSERT_TRUE(WriteFile(staging + "/mark", "new", 0644).ok());
  if (!target.empty()) {
    ASSERT_TRUE(MkdirAll(target, 0755).ok());
    ASSERT_TRUE(WriteFile(target + "/mark", "old", 0644).ok());
  }
}

TEST(ReplaceTree, EveryFailureLeavesAWholeTreeAtTheTarget) {
  struct Case {
    const char* name;
    bool target_exists;
    bool exchange;
    std::map<int, int> fail;  // rename call (from 1) -> errno it fails with
    const char* error;        // "" for success; else the start of the message
    const char* layout;       // the directory afterwards
    const char* returned;     // what the caller is told to remove
  };
  // SetAside renames with ::rename, not opts.rename, so it is never counted. In "no exchange
  // here", call 1 is the exchange, and EINVAL sends Swap to the set-aside path, where call 2 moves
  // staging in. In "exchange refused", EBUSY is returned as is, with no fallback. In "roll back
  // fails", call 1 (staging to target) and call 2 (the restore) both fail, so the old tree stays
  // in its holder.
  const Case cases[] = {
      {"fresh", false, true, {}, "", "app=new ", ""},
      {"fresh, rename fails", false, true, {{1, EIO}}, "commit: rename", "app.staging=new ", ""},
      {"exchange", true, true, {}, "", "app=new app.staging=old ", "app.staging"},
      {"exchange refused", true, true, {{1, EBUSY}}, "commit: rename", "app=old app.staging=new ", ""},
      {"no exchange here", true, true, {{1, EINVAL}}, "", "app=new app.held-XXXXXX[old=old] ", "app.held-XXXXXX"},
      {"no exchange asked", true, false, {}, "", "app=new app.held-XXXXXX[old=old] ", "app.held-XXXXXX"},
      {"rolled back", true, false, {{1, EIO}}, "commit: rename", "app=old app.staging=new ", ""},
      {"roll back fails", true, false, {{1, EIO}, {2, EIO}}, "commit: rename",
       "app.held-XXXXXX[old=old] app.staging=new ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = TempDir::Make("replace-tree-");
    ASSERT_TRUE(dir.ok());
    const std::string top = dir->path(), staging = top + "/app.staging", target = top + "/app";
    LayTrees(staging, c.target_exists ? target : "");
    int calls = 0;
    // The infix must be ".held-" for Stable to find the holder's name.
    ReplaceTreeOptions opts{.infix = ".held-", .exchange = c.exchange, .commit_context = "commit"};
    opts.rename = [&](const char* from, const char* to, unsigned flags) {
      // Rename calls are numbered from 1, matching the keys of c.fail.
      auto f = c.fail.find(++calls);
      if (f != c.fail.end()) {
        errno = f->second;
        return -1;
      }
      return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
    };
    Result<std::string> got = ReplaceTree(staging, target, opts);
    if (*c.error == '\0') {
      ASSERT_TRUE(got.ok()) << got.error().message();
      // The returned path is compared relative to top, and "" stays "" when nothing is to be
      // removed.
      EXPECT_EQ(Stable(got->empty() ? "" : got->substr(top.size() + 1)), c.returned);
    } else {
      ASSERT_FALSE(got.ok());
      // rfind(prefix, 0) == 0 is a prefix test on the message.
      EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << got.error().message();
    }
    // The layout is checked on failure as well: the target must still hold a whole tree or be as
    // it was.
    EXPECT_EQ(Stable(Layout(top)), c.layout);
  }
}

// A commit taken back leaves the directory as it was before, whichever way
// the commit went.
TEST(ReplaceTree, UndoPutsBackWhatWasThere) {
  struct Case {
    const char* name;
    bool target_exists;
    bool exchange;
    const char* layout;
  };
  // In "fresh", MoveAside renames the new tree away and then removes it, leaving nothing. In
  // "exchanged", replaced equals staging, so a second exchange brings the old tree back. In "set
  // aside", the old tree comes back from holder/old and the emptied holder is removed.
  const Case cases[] = {
      {"fresh", false, true, ""},
      {"exchanged", true, true, "app=old "},
      {"set aside", true, false, "app=old "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = TempDir::Make("replace-tree-");
    ASSERT_TRUE(dir.ok());
    const std::string top = dir->path(), staging = top + "/app.staging", target = top + "/app";
    LayTrees(staging, c.target_exists ? target : "");
    const ReplaceTreeOptions opts{.infix = ".held-", .exchange = c.exchange};
    Result<std::string> replaced = ReplaceTree(staging, target, opts);
    ASSERT_TRUE(replaced.ok()) << replaced.error().message();
    EXPECT_EQ(*ReadFile(target + "/mark"), "new");
    Error e = UndoReplaceTree(staging, target, *replaced, opts);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(Stable(Layout(top)), c.layout);
  }
}

TEST(ReplaceTree, OldTreeThatCannotBeSetAsideStaysInPlace) {
  auto dir = TempDir::Make("replace-tree-");
  ASSERT_TRUE(dir.ok());
  const std::string staging = dir->path() + "/s", target = dir->path() + "/t";
  ASSERT_TRUE(MkdirAll(staging, 0755).ok());
  ASSERT_TRUE(MkdirAll(target, 0755).ok());
  // The holder would go below a directory that does not exist.
  Result<std::string> got = ReplaceTree(
      staging, target, {.infix = "/missing/held-", .exchange = false, .aside_context = "remove existing"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("remove existing: mkdir " + target + "/missing/held-", 0), 0u)
      << got.error().message();
  // Nothing was renamed, so both directories remain under their own names.
  EXPECT_EQ(*ListDir(dir->path()), (std::vector<std::string>{"s", "t"}));
}

TEST(TreeGuard, RemovesUnlessReleased) {
  auto dir = TempDir::Make("tree-guard-");
  ASSERT_TRUE(dir.ok());
  for (bool release : {false, true}) {
    const std::string path = dir->path() + (release ? "/kept" : "/dropped");
    ASSERT_TRUE(MkdirAll(path + "/sub", 0755).ok());
    // The guard is destroyed at the end of each iteration, so removal happens inside the loop.
    TreeGuard guard(path);
    if (release) guard.Release();
  }
  EXPECT_EQ(*ListDir(dir->path()), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace util
