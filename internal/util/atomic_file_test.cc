#include "internal/util/atomic_file.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "internal/util/dir_list.h"
#include "internal/util/files.h"
#include "internal/util/paths.h"
#include "internal/util/tempdir.h"

namespace util {
namespace {

TEST(AtomicFile, ReplacesWholeAndLeavesNothingBeside) {
  auto dir = TempDir::Make("atomic-");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir->path() + "/f";
  ASSERT_TRUE(WriteFile(path, "old", 0644).ok());
  {
    auto f = AtomicFile::Create(path, 0600);
    ASSERT_TRUE(f.ok()) << f.error().message();
    ASSERT_TRUE(f->Write("new ").ok());
    // Until the commit a reader still sees the old content.
    EXPECT_EQ(*ReadFile(path), "old");
    ASSERT_TRUE(f->Write("text").ok());
    ASSERT_TRUE(f->Commit().ok());
  }
  EXPECT_EQ(*ReadFile(path), "new text");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u & ~0022u & 0777);
  EXPECT_EQ(*ListDir(dir->path()), std::vector<std::string>{"f"});
}

TEST(AtomicFile, DroppedWithoutCommitKeepsTheOldFile) {
  auto dir = TempDir::Make("atomic-");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir->path() + "/f";
  ASSERT_TRUE(WriteFile(path, "old", 0644).ok());
  {
    auto f = AtomicFile::Create(path, 0644);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->Write("half").ok());
  }
  EXPECT_EQ(*ReadFile(path), "old");
  EXPECT_EQ(*ListDir(dir->path()), std::vector<std::string>{"f"});
}

TEST(AtomicFile, NeverWritesThroughALinkAtTheTarget) {
  auto dir = TempDir::Make("atomic-");
  ASSERT_TRUE(dir.ok());
  const std::string victim = dir->path() + "/victim";
  ASSERT_TRUE(WriteFile(victim, "keep", 0644).ok());
  ASSERT_EQ(::symlink(victim.c_str(), (dir->path() + "/f").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(dir->path() + "/f", "new", 0644).ok());
  EXPECT_EQ(*ReadFile(victim), "keep");
  struct stat st {};
  ASSERT_EQ(::lstat((dir->path() + "/f").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(AtomicFile, MissingDirectoryNamesTheFile) {
  auto f = AtomicFile::Create("/nonexistent-dir-zol/f", 0644);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message().rfind("open /nonexistent-dir-zol/.f.tmp", 0), 0u) << f.error().message();
}

TEST(AtomicFile, NamingTheTargetHidesTheFileBeside) {
  auto dir = TempDir::Make("atomic-");
  ASSERT_TRUE(dir.ok());
  AtomicFileOptions options;
  options.name_target = true;
  auto missing = AtomicFile::Create("/nonexistent-dir-zol/f", 0644, options);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open /nonexistent-dir-zol/f: no such file or directory");

  // A directory at the target refuses the rename; nothing is left beside it.
  const std::string path = dir->path() + "/d";
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  {
    auto f = AtomicFile::Create(path, 0644, options);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->Write("x").ok());
    ASSERT_TRUE(f->Close().ok());
    EXPECT_EQ(f->Commit().message(), "rename " + path + ": is a directory");
  }
  EXPECT_EQ(*ListDir(dir->path()), std::vector<std::string>{"d"});
}


// What a killed writer left beside the target goes with the next writer;
// a writer still at work keeps its file.
TEST(AtomicFile, NextWriterRemovesWhatKilledOnesLeft) {
  auto dir = TempDir::Make("atomic-");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir->path() + "/f";
  for (const char* name : {".f.tmp123", ".f.tmp9", ".f.tmpx", ".g.tmp1", "f.tmp5"}) {
    ASSERT_TRUE(WriteFile(dir->path() + "/" + name, "left", 0644).ok());
  }
  auto live = AtomicFile::Create(path, 0644);
  ASSERT_TRUE(live.ok());
  const std::string live_name = BaseName(live->temp_path());
  auto next = AtomicFile::Create(path, 0644);
  ASSERT_TRUE(next.ok());
  std::vector<std::string> want = {".f.tmpx", ".g.tmp1", "f.tmp5", live_name, BaseName(next->temp_path())};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*ListDir(dir->path()), want);
  ASSERT_TRUE(live->Write("live").ok());
  ASSERT_TRUE(live->Commit().ok());
  EXPECT_EQ(*ReadFile(path), "live");
}

// Another user who can write to the directory renames a file of their own,
// or a link, onto the fresh name while the file is written: what was written
// goes only into this file, and the other is never published in its place.
TEST(AtomicFile, AFileRenamedOntoTheFreshNameIsNeverPublished) {
  auto dir = TempDir::Make("atomic-");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir->path() + "/f";
  const std::string victim = dir->path() + "/victim";
  const std::string theirs = dir->path() + "/theirs";
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "a file");
    ASSERT_TRUE(WriteFile(path, "old", 0644).ok());
    ASSERT_TRUE(WriteFile(victim, "victim", 0644).ok());
    if (link) {
      ASSERT_EQ(::symlink(victim.c_str(), theirs.c_str()), 0);
    } else {
      ASSERT_TRUE(WriteFile(theirs, "theirs", 0644).ok());
    }
    {
      auto f = AtomicFile::Create(path, 0644);
      ASSERT_TRUE(f.ok());
      ASSERT_TRUE(f->Write("mine").ok());
      ASSERT_EQ(::rename(theirs.c_str(), f->temp_path().c_str()), 0);
      ASSERT_TRUE(f->Write(" too").ok());
      EXPECT_EQ(f->Commit().message(),
                "rename " + f->temp_path() + " " + path + ": " + f->temp_path() + " was replaced by another file");
      EXPECT_EQ(*ReadFile(path), "old");
      EXPECT_EQ(*ReadFile(victim), "victim");
      // Not ours to remove either.
      struct stat st {};
      EXPECT_EQ(::lstat(f->temp_path().c_str(), &st), 0);
      ::unlink(f->temp_path().c_str());
    }
  }
}

// The names renamed into `dir` while `publish` runs, in the order they
// arrived.
std::vector<std::string> ArrivalOrder(const std::string& dir, const std::function<void()>& publish) {
  std::vector<std::string> names;
  UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch.valid() || ::inotify_add_watch(watch.get(), dir.c_str(), IN_MOVED_TO) < 0) {
    ADD_FAILURE() << "inotify";
    return names;
  }
  publish();
  alignas(struct inotify_event) char buf[64 * 1024];
  const ssize_t n = ::read(watch.get(), buf, sizeof buf);
  for (ssize_t off = 0; off < n;) {
    const auto* e = reinterpret_cast<const struct inotify_event*>(buf + off);
    names.emplace_back(e->name);
    off += static_cast<ssize_t>(sizeof *e + e->len);
  }
  return names;
}

// A file of `group` for `target` holding `text`; null when it could not be
// made.
AtomicFile* Staged(AtomicFileGroup& group, const std::string& target, std::string_view text) {
  auto f = group.Create(target, 0644);
  if (!f.ok() || !(*f)->Write(text).ok()) {
    ADD_FAILURE() << "stage " << target;
    return nullptr;
  }
  return *f;
}

// A package and its sidecars: the sidecars arrive first, the package they
// vouch for last, and a sidecar that the group does not replace is gone
// before any of them, with what killed writers of it left.
TEST(AtomicFileGroup, PublishesTheFirstFileLastAndRemovesStaleNamesFirst) {
  auto dir = TempDir::Make("atomic-");
  ASSERT_TRUE(dir.ok());
  const std::string pkg = dir->path() + "/p.zol";
  for (const char* name : {"p.zol", "p.zol.sha256", "p.zol.sig", ".p.zol.sig.tmp7"}) {
    ASSERT_TRUE(WriteFile(dir->path() + "/" + name, "old", 0644).ok());
  }
  std::vector<std::string> order = ArrivalOrder(dir->path(), [&] {
    AtomicFileGroup group;
    ASSERT_NE(Staged(group, pkg, "package"), nullptr);
    ASSERT_NE(Staged(group, pkg + ".sha256", "digest"), nullptr);
    group.Remove(pkg + ".sig");
    // Nothing shows before the commit.
    EXPECT_EQ(*ReadFile(pkg), "old");
    ASSERT_TRUE(group.Commit().ok());
  });
  EXPECT_EQ(order, (std::vector<std::string>{"p.zol.sha256", "p.zol"}));
  EXPECT_EQ(*ReadFile(pkg), "package");
  EXPECT_EQ(*ReadFile(pkg + ".sha256"), "digest");
  EXPECT_EQ(*ListDir(dir->path()), (std::vector<std::string>{"p.zol", "p.zol.sha256"}));
}

// A group dropped before its commit leaves none of its files beside; one
// with a file whose fresh name another file took publishes nothing.
TEST(AtomicFileGroup, PublishesNothingAfterAFailure) {
  auto dir = TempDir::Make("atomic-");
  ASSERT_TRUE(dir.ok());
  const std::string pkg = dir->path() + "/p.zol";
  ASSERT_TRUE(WriteFile(pkg, "old", 0644).ok());
  std::string theirs;
  {
    AtomicFileGroup group;
    ASSERT_TRUE(group.Create(pkg, 0644).ok());
    ASSERT_TRUE(group.Create(pkg + ".sha256", 0644).ok());
  }
  EXPECT_EQ(*ListDir(dir->path()), std::vector<std::string>{"p.zol"});
  {
    AtomicFileGroup group;
    AtomicFile* main = Staged(group, pkg, "package");
    ASSERT_NE(main, nullptr);
    ASSERT_NE(Staged(group, pkg + ".sha256", "digest"), nullptr);
    ASSERT_TRUE(WriteFile(dir->path() + "/theirs", "theirs", 0644).ok());
    ASSERT_EQ(::rename((dir->path() + "/theirs").c_str(), main->temp_path().c_str()), 0);
    EXPECT_EQ(group.Commit().message(),
              "rename " + main->temp_path() + " " + pkg + ": " + main->temp_path() + " was replaced by another file");
    theirs = BaseName(main->temp_path());
  }
  EXPECT_EQ(*ReadFile(pkg), "old");
  EXPECT_EQ(*ListDir(dir->path()), (std::vector<std::string>{theirs, "p.zol"}));
}

// The registry's backup: the registry file itself under the backup's name,
// without a byte written; the previous backup stays until it is replaced.
TEST(AtomicFile, LinkPublishesTheSourceItself) {
  auto dir = TempDir::Make("atomic-");
  ASSERT_TRUE(dir.ok());
  const std::string source = dir->path() + "/db.json", backup = dir->path() + "/db.json.bak";
  ASSERT_TRUE(WriteFile(source, "records", 0640).ok());
  ASSERT_TRUE(WriteFile(backup, "previous", 0640).ok());
  auto f = AtomicFile::Link(source, backup);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(*ReadFile(backup), "previous");
  ASSERT_TRUE(f->Commit().ok());
  struct stat a {}, b {};
  ASSERT_EQ(::stat(source.c_str(), &a), 0);
  ASSERT_EQ(::stat(backup.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(*ListDir(dir->path()), (std::vector<std::string>{"db.json", "db.json.bak"}));
  auto missing = AtomicFile::Link(dir->path() + "/none", backup);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("link " + dir->path() + "/none " + dir->path() + "/.db.json.bak.tmp", 0),
            0u)
      << missing.error().message();
}

}  // namespace
}  // namespace util
