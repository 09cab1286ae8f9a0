/*
 * Runs the sandbox for real, as root, over a scratch base layer holding a copy of a static
 * busybox, and checks what callers see. EnterSandbox's result text is checked for each case, and
 * the caller's thread must keep its mount namespace, with no mount of the base layer and no
 * control group left behind. A signal trapped before the run must stop it before the application
 * starts. StartSandboxChild must name each failing step, collect the failed child, and place a
 * started child in its groups, its own process group and "/" of its root before the exec.
 */
#include "internal/runtime/sandbox.h"
#include "internal/runtime/sandbox_child.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/testing/files.h"
#include "internal/util/files.h"
#include "internal/util/tempdir.h"
#include "internal/testing/require.h"

namespace runtime {
namespace {

// The namespace link's text identifies the calling thread's mount namespace; it is empty when
// readlink fails. The zeroed buffer, with one byte kept back, keeps the text terminated.
std::string MountNamespaceOfThisThread() {
  char buf[64] = {};
  return ::readlink("/proc/thread-self/ns/mnt", buf, sizeof buf - 1) > 0 ? buf : "";
}

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZOL_REQUIRE(::geteuid() == 0, "the sandbox needs root");
    ZOL_REQUIRE(::access("/bin/busybox", X_OK) == 0, "needs busybox-static");
    auto t = util::TempDir::Make("zol-sandbox-test-");
    ASSERT_TRUE(t.ok());
    tmp_.emplace(std::move(*t));
    base_ = tmp_->path() + "/base/rootfs";
    install_ = tmp_->path() + "/app";
    ASSERT_TRUE(util::EnsureDir(base_ + "/bin").ok());
    ASSERT_TRUE(util::EnsureDir(base_ + "/etc").ok());
    ASSERT_TRUE(util::EnsureDir(install_ + "/files").ok());
    ASSERT_TRUE(util::CopyFile("/bin/busybox", base_ + "/bin/busybox").ok());
    ASSERT_EQ(::chmod((base_ + "/bin/busybox").c_str(), 0755), 0);
    // A relative target resolves inside whatever root the link is seen from, so /bin/sh reaches
    // the copied busybox after the chroot.
    ASSERT_EQ(::symlink("busybox", (base_ + "/bin/sh").c_str()), 0);
    opts_.mem_limit_mb = 64;
    opts_.cpu_weight = 100;
    // SandboxOptions requires a trap; the fixture owns it so it outlives every EnterSandbox call
    // in the test.
    auto trap = SignalTrap::Install();
    ASSERT_TRUE(trap.ok()) << trap.error().message();
    trap_ = std::move(*trap);
    opts_.trap = trap_.get();
  }

  std::optional<util::TempDir> tmp_;
  std::string base_, install_;
  std::unique_ptr<SignalTrap> trap_;
  SandboxOptions opts_;
};

TEST_F(SandboxTest, OutcomesAndTheCallersNamespaceStaysTheHosts) {
  const std::string before = MountNamespaceOfThisThread();
  struct Case {
    std::string entry;
    std::vector<std::string> args;
    std::string error;
  };
  // The first case needs /app to be present and /dev/null to be a character device inside the
  // sandbox. "kill -KILL $$" kills the shell itself, which is reported as exit status -1. The NUL
  // case cuts an argument that would otherwise read as "exit 0".
  const Case cases[] = {
      {"/bin/sh", {"-c", "test -d /app && test -c /dev/null && exit 0"}, ""},
      {"/bin/sh", {"-c", "exit 3"}, "exit status 3"},
      {"/bin/sh", {"-c", "kill -KILL $$"}, "exit status -1"},
      {"/bin/nope", {}, "fork/exec /bin/nope: no such file or directory"},
      // A manifest's JSON can carry a NUL that a C string would cut off.
      {"/bin/sh", {"-c", std::string("exit 0\0; exit 3", 15)}, "fork/exec /bin/sh: invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + (c.args.empty() ? "" : " " + c.args.back()));
    // The environment is exactly what is passed here, so PATH is given to let the shell find
    // busybox's applets.
    util::Error err = EnterSandbox(base_, install_, c.entry, c.args, {"PATH=/bin"}, opts_);
    EXPECT_EQ(err.message(), c.error);
  }
  // These checks run after all cases. Only the unsuffixed name zol-PID is looked for in each of
  // the three hierarchies.
  EXPECT_EQ(MountNamespaceOfThisThread(), before);
  EXPECT_EQ(testutil::Slurp("/proc/self/mountinfo").find(base_), std::string::npos);
  for (const char* c : {"pids", "memory", "cpu"}) {
    struct stat st;
    EXPECT_NE(::stat((opts_.cgroup_root + "/" + c + "/zol-" + std::to_string(::getpid())).c_str(), &st), 0) << c;
  }
}

// A signal trapped while the sandbox was set up ends the run before the
// application starts, and the teardown still runs.
TEST_F(SandboxTest, SignalBeforeTheStartEndsTheRunInstead) {
  // The trap records the signal instead of ending the test process, and EnterSandbox reports it
  // after setup.
  ASSERT_EQ(::raise(SIGINT), 0);  // trapped: lands in the pipe
  const std::string mark = install_ + "/files/started";
  util::Error err = EnterSandbox(base_, install_, "/bin/sh", {"-c", "echo > /app/started"}, {}, opts_);
  EXPECT_EQ(err.message(), "interrupted by signal: interrupt");
  struct stat st;
  // The missing mark shows the shell never ran; the mountinfo and control-group checks show the
  // teardown still ran.
  EXPECT_NE(::stat(mark.c_str(), &st), 0);
  EXPECT_EQ(testutil::Slurp("/proc/self/mountinfo").find(base_), std::string::npos);
  for (const char* c : {"pids", "memory", "cpu"}) {
    EXPECT_NE(::stat((opts_.cgroup_root + "/" + c + "/zol-" + std::to_string(::getpid())).c_str(), &st), 0) << c;
  }
}

TEST_F(SandboxTest, OverlayThatCannotBeMountedLeavesNoRunDirectory) {
  // A layer with an entry makes the plan choose an overlay, so the mount is tried and fails on the
  // missing lower layer.
  ASSERT_TRUE(util::EnsureDir(install_ + "/files/rootfs-overlay/etc").ok());
  // No base root filesystem: the kernel refuses the missing lower layer.
  util::Error err = EnterSandbox(tmp_->path() + "/missing/rootfs", install_, "/bin/sh", {}, {}, opts_);
  EXPECT_EQ(err.message(), "overlay mount: no such file or directory");
  struct stat st;
  // The run directory asked for is zol-PID under /run; the failed mount must not leave it behind.
  EXPECT_NE(::lstat(("/run/zol-" + std::to_string(::getpid())).c_str(), &st), 0);
}

// Inside a plain chroot "/" is no mount point, and the kernel's bare
// "invalid argument" for making it private names no reason.
TEST(SandboxInChroot, SaysThatTheRootIsNotAMountPoint) {
  ZOL_REQUIRE(::geteuid() == 0, "the sandbox needs root");
  auto tmp = util::TempDir::Make("zol-chroot-test-");
  ASSERT_TRUE(tmp.ok());
  const std::string jail = tmp->path() + "/jail";
  ASSERT_TRUE(util::EnsureDir(jail + "/base/rootfs").ok());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child gets a private mount namespace so that its chroot and any mounts the sandbox makes
  // stay out of the host's table. It exits 0 only when the whole result text went through the
  // pipe.
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = "child set-up failed";
    if (::unshare(CLONE_NEWNS) == 0 && ::mount("", "/", "", MS_REC | MS_PRIVATE, "") == 0 &&
        ::chroot(jail.c_str()) == 0 && ::chdir("/") == 0) {
      auto trap = SignalTrap::Install();
      SandboxOptions opts;
      // A failed trap install passes nullptr, and EnterSandbox's own error is then what the test
      // sees.
      opts.trap = trap.ok() ? trap->get() : nullptr;
      text = EnterSandbox("/base/rootfs", "/app", "/bin/true", {}, {}, opts).message();
    }
    ssize_t n = ::write(fds[1], text.data(), text.size());
    ::_exit(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // The parent closed its write end, so read returns 0 once the child exits.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, "setup mount ns: make / private: invalid argument (\"/\" is not a mount point, as inside a plain chroot)");
}

// Each step before the exec names itself when it fails; the exec's failure
// names a missing "#!" interpreter rather than the script that exists.
TEST(SandboxChild, FailuresNameTheirStep) {
  ZOL_REQUIRE(::geteuid() == 0, "chroot needs root");
  auto tmp = util::TempDir::Make("zol-child-test-");
  ASSERT_TRUE(tmp.ok());
  const std::string root = tmp->path();
  ASSERT_TRUE(util::EnsureDir(root + "/bin").ok());
  // The first script's "#!" line names a missing interpreter with an argument. The second has an
  // empty "#!" line, which the kernel rejects as an exec format error.
  for (const char* script : {"no-python", "empty-line"}) {
    std::ofstream(root + "/bin/" + script) << (std::string(script) == "no-python" ? "#! /usr/bin/python3 -u\nx\n" : "#!\n");
    ASSERT_EQ(::chmod((root + "/bin/" + script).c_str(), 0755), 0);
  }
  struct Case {
    std::string root, program, error;
  };
  const Case cases[] = {
      {root + "/missing", "/bin/true", "chroot " + root + "/missing: no such file or directory"},
      {root, "/bin/nope", "fork/exec /bin/nope: no such file or directory"},
      {root, "/bin/no-python", "fork/exec /bin/no-python: interpreter /usr/bin/python3 not found"},
      {root, "/bin/empty-line", "fork/exec /bin/empty-line: exec format error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    SandboxChildPlan plan;
    plan.program = c.program;
    plan.root = c.root;
    auto child = StartSandboxChild(plan);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message(), c.error);
    // -1 here means no child is left to wait for: StartSandboxChild collected the one it started.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the failed child was collected";
  }
}

// The program runs in its groups from its first instruction, in its own
// process group, with no new privileges, in "/" of its root.
TEST(SandboxChild, StartsPlacedInItsGroups) {
  ZOL_REQUIRE(::geteuid() == 0, "chroot needs root");
  auto tmp = util::TempDir::Make("zol-child-test-");
  ASSERT_TRUE(tmp.ok());
  // The directory of gone never exists, so opening its membership file fails. Its stop is false,
  // so joining goes on to b.
  const std::string a = tmp->path() + "/a", b = tmp->path() + "/b", gone = tmp->path() + "/gone/cgroup.procs";
  const std::string tasks = tmp->path() + "/tasks";
  const std::string out = tmp->path() + "/out";
  SandboxChildPlan plan;
  plan.program = "/bin/sh";
  // Field 5 of /proc/PID/stat is the process group. The files a and b must then hold the pid the
  // child wrote into them, and pwd must print "/" of the root.
  plan.args = {"-c", "set -- $(cat /proc/$$/stat); echo \"$$ $5 $(cat " + a + ") $(cat " + b +
                         ") $(pwd)\" > " + out + "; grep NoNewPrivs /proc/self/status >> " + out};
  plan.root = "/";
  plan.joins = {{a, false}, {gone, false}, {b, true}, {tasks, true, /*own_thread=*/true}};
  // The kernel's membership files exist; the child never makes one.
  testutil::Spit(a, "");
  testutil::Spit(b, "");
  testutil::Spit(tasks, "");
  auto child = StartSandboxChild(plan);
  ASSERT_TRUE(child.ok()) << child.error().message();
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  ASSERT_EQ(child->joins.size(), 4u);
  EXPECT_TRUE(child->joins[0].ok());
  EXPECT_EQ(child->joins[1].message(), "open " + gone + ": no such file or directory");
  EXPECT_TRUE(child->joins[2].ok());
  EXPECT_TRUE(child->joins[3].ok());
  // A v1 "tasks" file takes the writing thread as "0".
  EXPECT_EQ(testutil::Slurp(tasks), "0");
  const std::string pid = std::to_string(child->pid);
  // The process group equals the pid, so the child leads its own group. NoNewPrivs is 1 because
  // no_new_privs defaults to true.
  EXPECT_EQ(testutil::Slurp(out), pid + " " + pid + " " + pid + " " + pid + " /\nNoNewPrivs:\t1\n");
}

}  // namespace
}  // namespace runtime
