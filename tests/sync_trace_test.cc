// The durability checker itself, on traces written by hand: each fault it
// exists to catch, and the orders it must let pass.
#include "tests/sync_trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace e2e {
namespace {

using ::testing::HasSubstr;

// An AtomicFile's way of putting /w/d/f in place, with or without its two
// syncs.
std::string PublishFile(bool sync_data, bool sync_dir) {
  // The file descriptors carry their paths in angle brackets, so the checker can name the file
  // behind fd 3 without following the openat that returned it.
  std::string t =
      "100 openat(AT_FDCWD</w>, \"/w/d/.f.tmp17\", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0644) = "
      "3</w/d/.f.tmp17>\n"
      "100 write(3</w/d/.f.tmp17>, \"\"..., 5) = 5\n";
  if (sync_data) t += "100 fsync(3</w/d/.f.tmp17>) = 0\n";
  t += "100 rename(\"/w/d/.f.tmp17\", \"/w/d/f\") = 0\n";
  // No open of fd 4 appears, so the bracketed path /w/d is the only thing tying this sync to the
  // rename's parent directory.
  if (sync_dir) t += "100 fsync(4</w/d>) = 0\n";
  return t;
}

// A tree unpacked into the scratch directory, moved into a staging
// directory and committed under its final name.
std::string CommitTree(const std::string& before_commit, const std::string& after_commit) {
  return "100 mkdir(\"/w/apps/x/1.0.installing\", 0755) = 0\n"
         "100 openat(AT_FDCWD</w/tmp/zol-1>, \"files/a\", O_WRONLY|O_CREAT|O_EXCL, 0644) = 3</w/tmp/zol-1/files/a>\n"
         "100 write(3</w/tmp/zol-1/files/a>, \"\"..., 5) = 5\n"
         "100 rename(\"/w/tmp/zol-1/files\", \"/w/apps/x/1.0.installing/files\") = 0\n" +
         before_commit +
         "100 renameat2(AT_FDCWD</w>, \"/w/apps/x/1.0.installing\", AT_FDCWD</w>, \"/w/apps/x/1.0\", "
         "RENAME_NOREPLACE) = 0\n" +
         after_commit;
}

// Each case runs the checker with the same options. A passing case must return success, and a
// failing case must produce a message that contains its breach text.
TEST(SyncTrace, JudgesWhatARenamePublishesAndWhetherItsDirectoryIsSynced) {
  // A single syncfs on the staging directory is enough to let the whole unpacked tree pass. An
  // fsync of only files/a leaves the staging directory's entries unsynced.
  const std::string syncfs = "100 syncfs(5</w/apps/x/1.0.installing>) = 0\n";
  // /w/apps/x is the parent that the commit rename changes, so syncing it completes the publish.
  const std::string sync_apps = "100 fsync(6</w/apps/x>) = 0\n";
  struct Case {
    const char* name;
    std::string trace;
    const char* breach;  // "" when the trace must pass
  } cases[] = {
      {"file synced, then its directory", PublishFile(true, true), ""},
      {"file data never synced", PublishFile(false, true),
       "the rename /w/d/.f.tmp17 -> /w/d/f publishes /w/d/.f.tmp17, changed at trace line 2"},
      {"directory never synced", PublishFile(true, false),
       "the directory /w/d, changed by the rename /w/d/.f.tmp17 -> /w/d/f, is never synced"},
      {"failed calls change nothing",
       "100 rename(\"/w/d/a\", \"/w/d/b\") = -1 ENOENT (No such file or directory)\n", ""},
      {"tree synced through its file system", CommitTree(syncfs, sync_apps), ""},
      {"tree moved from scratch unsynced", CommitTree("", sync_apps),
       "publishes /w/apps/x/1.0.installing/files/a, changed at trace line 3"},
      {"staging directory's entries unsynced",
       CommitTree("100 fsync(3</w/apps/x/1.0.installing/files/a>) = 0\n", sync_apps),
       "publishes /w/apps/x/1.0.installing, changed at trace line 4"},
      {"registry published before the tree's directory is synced",
       CommitTree(syncfs, "") + PublishFile(true, true) + sync_apps,
       "the rename /w/d/.f.tmp17 -> /w/d/f comes before /w/apps/x, changed by the rename "
       "/w/apps/x/1.0.installing -> /w/apps/x/1.0"},
      {"a directory made for the final name stays unsynced",
       "100 mkdir(\"/w/apps/x\", 0755) = 0\n"
       "100 mkdir(\"/w/apps/x/1.0.installing\", 0755) = 0\n"
       "100 fsync(5</w/apps/x/1.0.installing>) = 0\n"
       "100 rename(\"/w/apps/x/1.0.installing\", \"/w/apps/x/1.0\") = 0\n" + sync_apps,
       "the directory /w/apps, changed by the rename /w/apps/x/1.0.installing -> /w/apps/x/1.0, is never synced"},
      {"uninstall sets the tree aside and never syncs",
       "100 renameat2(AT_FDCWD</w>, \"/w/apps/x/1.0\", AT_FDCWD</w>, \"/w/apps/x/1.0.removing-Ab12Cd\", "
       "RENAME_NOREPLACE) = 0\n"
       "100 unlinkat(AT_FDCWD</w>, \"/w/apps/x/1.0.removing-Ab12Cd/manifest.json\", 0) = 0\n",
       "the directory /w/apps/x, changed by the rename /w/apps/x/1.0 -> /w/apps/x/1.0.removing-Ab12Cd, is never "
       "synced"},
      {"a child unpacks relative to its working directory, then an exchange",
       "100 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|SIGCHLD, child_tidptr=0x7f) = 101\n"
       "101 chdir(\"/w/l/rootfs.installing\") = 0\n"
       "101 openat(AT_FDCWD</w/l/rootfs.installing>, \"bin/sh\", O_WRONLY|O_CREAT|O_EXCL, 0755) = "
       "4</w/l/rootfs.installing/bin/sh>\n"
       "101 write(4</w/l/rootfs.installing/bin/sh>, \"\"..., 10) = 10\n"
       "101 mkdir(\"etc\", 0755) = 0\n"
       "100 renameat2(AT_FDCWD</w>, \"/w/l/rootfs.installing\", AT_FDCWD</w>, \"/w/l/rootfs\", RENAME_EXCHANGE) = 0\n"
       "100 fsync(5</w/l>) = 0\n",
       "publishes /w/l/rootfs.installing/bin/sh, changed at trace line 4"},
      {"a call split by another process's",
       "100 write(3</w/d/.f.tmp17>, \"\"..., 5 <unfinished ...>\n"
       "101 fsync(7</w/other>) = 0\n"
       "100 <... write resumed>) = 5\n"
       "100 rename(\"/w/d/.f.tmp17\", \"/w/d/f\") = 0\n"
       "100 fsync(4</w/d>) = 0\n",
       "publishes /w/d/.f.tmp17, changed at trace line 3"},
  };
  for (const Case& c : cases) {
    SyncTraceOptions options;
    // With /w/tmp as scratch, the write made under /w/tmp/zol-1 is reported under the path it was
    // moved to, /w/apps/x/1.0.installing/files/a.
    options.scratch = {"/w/tmp"};
    ::testing::AssertionResult r = CheckSyncTrace(c.trace, options);
    if (std::string(c.breach).empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      EXPECT_FALSE(r) << c.name;
      // The test matches a substring, so the message may carry extra context, but the cited paths
      // and trace line numbers must still appear exactly.
      EXPECT_THAT(r.message(), HasSubstr(c.breach)) << c.name;
    }
  }
}

// The positive examples show that one transient component makes the whole path transient, even
// when deeper components are ordinary.
TEST(SyncTrace, TransientNames) {
  for (const char* p : {"/a/1.0.installing", "/a/rootfs.installing/bin", "/a/1.0.removing-Xy12Zq",
                        "/r/.ubuntu-x86_64.removing-abcdef", "/a/1.0.replaced-abcdef/old", "/d/.installed.json.tmp42"}) {
    EXPECT_TRUE(IsTransientName(p)) << p;
  }
  // These names come close to the transient forms but are not transient: a .tmp name with no base
  // name, a .tmp with no digits, a .tmp name with no leading dot, and a bare "installing" with no
  // name before it.
  for (const char* p : {"/a/1.0", "/d/installed.json", "/d/.tmp42", "/d/.x.tmp", "/d/x.tmp42", "/a/installing"}) {
    EXPECT_FALSE(IsTransientName(p)) << p;
  }
}

}  // namespace
}  // namespace e2e
