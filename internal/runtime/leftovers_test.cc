#include "internal/runtime/leftovers.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/runtime/cgroups.h"
#include "internal/runtime/fake_cgroupfs.h"
#include "internal/runtime/overlay.h"
#include "internal/testing/files.h"
#include "internal/testing/require.h"
#include "internal/testing/scratch_dir.h"
#include "internal/util/files.h"

namespace runtime {
namespace {

using testutil::Slurp;
using testutil::Spit;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(IsRunName, OnlyTheNamesRunsGive) {
  for (const char* ok : {"zol-1", "zol-4242", "zol-4242-1", "zol-1-1000"}) EXPECT_TRUE(IsRunName(ok)) << ok;
  // What the sweep takes for a run's is what a run asks for.
  EXPECT_EQ(RunName(4242), "zol-4242");
  EXPECT_TRUE(IsRunName(RunName(4242)));
  for (const char* no : {"zol-", "zol", "zol-a", "zol-1-", "zol--1", "zol-1-2-3", "zol-1a", "xzol-1", "zol-+1", "zol-1 "}) {
    EXPECT_FALSE(IsRunName(no)) << no;
  }
}

// A process that sits with its root at `root` (chroot) until it is killed,
// after an optional preparation of its own (in its own mount namespace).
class Jailed {
 public:
  explicit Jailed(const std::string& root, const std::function<bool()>& prepare = nullptr) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if ((prepare && !prepare()) || ::chroot(root.c_str()) != 0 || ::chdir("/") != 0) ::_exit(1);
      ssize_t w = ::write(ready[1], "r", 1);
      (void)w;
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    ready_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~Jailed() { End(); }
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  bool ready_ = false;
};

// Runs fn on a thread of its own in a private mount namespace: what it
// mounts ends with it.
void InPrivateNamespace(const std::function<void()>& fn) {
  std::thread t([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount("", "/", "", MS_REC | MS_PRIVATE, ""), 0);
    fn();
  });
  t.join();
}

class SweepTest : public testutil::ScratchDirTest {
 protected:
  SweepTest() : ScratchDirTest("zol-sweep-test-") {}
  void SetUp() override {
    ZOL_REQUIRE(::geteuid() == 0, "needs root");
    ScratchDirTest::SetUp();
    run_ = Path("run");
    cg_ = Path("cgroup");
    testutil::MakeFakeHierarchy(cg_ + "/pids", {});
    testutil::MakeFakeHierarchy(cg_ + "/memory", {"memory.limit_in_bytes", "memory.memsw.limit_in_bytes"});
    testutil::MakeFakeHierarchy(cg_ + "/cpu", {"cpu.shares"});
  }
  std::string run_, cg_;
};

// Only what killed runs left goes: a run's name, a directory on its
// parent's mount, held by no live run, nothing mounted in it and no process
// in it. Whatever else is there stays, as does the content of a mount.
TEST_F(SweepTest, RemovesOnlyWhatKilledRunsLeft) {
  for (const char* d : {"zol-101/upper/etc", "zol-102-3/work", "zol-abc", "zol-1-2-3", "other", "target",
                        "zol-106/merged", "zol-107/merged"}) {
    ASSERT_TRUE(util::EnsureDir(run_ + "/" + d).ok()) << d;
  }
  Spit(run_ + "/zol-101/upper/etc/shadow", "secret\n");
  ASSERT_EQ(::symlink("target", (run_ + "/zol-103").c_str()), 0);
  Spit(run_ + "/zol-104", "a file\n");
  // A live run's directory, held as a run holds it.
  OverlayMount live("/lower", "/base", run_ + "/zol-105");
  ASSERT_TRUE(live.Prepare().ok());
  // The application of a killed run still runs with its root there.
  Jailed orphan(run_ + "/zol-106/merged");
  ASSERT_TRUE(orphan.ready());

  for (const char* g : {"pids/zol-201", "memory/zol-201", "cpu/zol-201", "pids/zol-202", "pids/other"}) {
    ASSERT_EQ(::mkdir((cg_ + "/" + g).c_str(), 0755), 0) << g;
  }
  Spit(cg_ + "/pids/zol-202/cgroup.procs", "4242\n");  // a process remains
  CgroupManager held("zol-203", 64, 100, cg_);
  held.Setup();
  ASSERT_EQ(held.v1_pids_path(), cg_ + "/pids/zol-203");

  InPrivateNamespace([&] {
    ASSERT_EQ(::mount("none", (run_ + "/zol-107/merged").c_str(), "tmpfs", 0, ""), 0);
    Spit(run_ + "/zol-107/merged/mounted", "kept\n");
    SweepLeftovers(run_, cg_);
    EXPECT_EQ(Slurp(run_ + "/zol-107/merged/mounted"), "kept\n");
  });

  for (const char* gone : {"zol-101", "zol-102-3"}) EXPECT_FALSE(Exists(run_ + "/" + gone)) << gone;
  for (const char* kept : {"zol-abc", "zol-1-2-3", "other", "zol-103", "target", "zol-104", "zol-105/upper",
                           "zol-106/merged", "zol-107/merged"}) {
    EXPECT_TRUE(Exists(run_ + "/" + kept)) << kept;
  }
  for (const char* gone : {"pids/zol-201", "memory/zol-201", "cpu/zol-201"}) EXPECT_FALSE(Exists(cg_ + "/" + gone)) << gone;
  for (const char* kept : {"pids/zol-202", "pids/other", "pids/zol-203", "memory/zol-203", "cpu/zol-203"}) {
    EXPECT_TRUE(Exists(cg_ + "/" + kept)) << kept;
  }

  // Once the application has ended, and the live run is over, the next
  // sweep takes what they leave.
  orphan.End();
  ASSERT_TRUE(live.Cleanup().ok());
  held.Cleanup();
  SweepLeftovers(run_, cg_);
  for (const char* gone : {"zol-105", "zol-106", "zol-107"}) EXPECT_FALSE(Exists(run_ + "/" + gone)) << gone;
  EXPECT_TRUE(Exists(cg_ + "/pids/zol-202"));
}

// The processes that still use a tree after their zol-cli was killed: with
// their root in a layer, in a run directory whose overlay stacks it, or
// with the tree's files at /app.
TEST_F(SweepTest, FindsTheProcessesThatStillUseATree) {
  const std::string layer = Path("runtimes/base-x86_64"), app = Path("apps/tool/1.0"), other = Path("apps/other/1.0");
  for (const std::string& d : {layer + "/rootfs/app", app + "/files/rootfs-overlay", other + "/files",
                               run_ + "/zol-300/merged", Path("root/app")}) {
    ASSERT_TRUE(util::EnsureDir(d).ok()) << d;
  }
  EXPECT_EQ(FindTreeUser(layer, run_), std::nullopt);

  {
    Jailed on_layer(layer + "/rootfs");
    ASSERT_TRUE(on_layer.ready());
    EXPECT_EQ(FindTreeUser(layer, run_), on_layer.pid());
    EXPECT_EQ(FindTreeUser(app, run_), std::nullopt);
  }
  {
    ASSERT_EQ(::symlink((app + "/files/rootfs-overlay").c_str(), (run_ + "/zol-300/" + kLowerRecord + "0").c_str()), 0);
    ASSERT_EQ(::symlink((layer + "/rootfs").c_str(), (run_ + "/zol-300/" + kLowerRecord + "1").c_str()), 0);
    Jailed on_overlay(run_ + "/zol-300/merged");
    ASSERT_TRUE(on_overlay.ready());
    EXPECT_EQ(FindTreeUser(layer, run_), on_overlay.pid());
    EXPECT_EQ(FindTreeUser(app, run_), on_overlay.pid());
    EXPECT_EQ(FindTreeUser(other, run_), std::nullopt);
  }
  {
    const std::string root = Path("root"), files = app + "/files";
    Jailed with_app(root, [&] {
      return ::unshare(CLONE_NEWNS) == 0 && ::mount("", "/", "", MS_REC | MS_PRIVATE, "") == 0 &&
             ::mount(files.c_str(), (root + "/app").c_str(), "", MS_BIND, "") == 0;
    });
    ASSERT_TRUE(with_app.ready());
    EXPECT_EQ(FindTreeUser(app, Path("no-run")), with_app.pid());
    EXPECT_EQ(FindTreeUser(other, Path("no-run")), std::nullopt);
  }
  EXPECT_EQ(FindTreeUser(layer, run_), std::nullopt);
}

}  // namespace
}  // namespace runtime
