// "run" end to end: a base layer made from busybox-static and the static probe
// program laid out as an installed application, run through the real binary
// in the sandbox and on the host.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/packages.h"
#include "tests/run_fixture.h"
#include "internal/testing/require.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The probe's stat subcommand prints each path with f for a file, d for a directory and - when
// absent, so the host's sandbox root and /work showing - means neither is reachable from the
// application's root, while the base, /etc/motd and /app are.
TEST_F(RunTest, RootIsTheBaseWithTheAppAtApp) {
  RunResult r = Run({"run", kAppID, "stat", "/bin/busybox", "/etc/motd", "/app/bin/probe", "/tmp", sb_.root,
                     "/work"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/bin/busybox f\n/etc/motd f\n/app/bin/probe f\n/tmp d\n" + sb_.root + " -\n/work -\n");
  // An empty listing means /tmp starts with nothing in it for the run, whatever the host's /tmp
  // holds.
  EXPECT_EQ(Run({"run", kAppID, "ls", "/tmp"}).out, "");

  // /app is the installed files directory and is writable: what the application writes there is
  // found under files_ on the host afterwards.
  r = Run({"run", kAppID, "write", "/app/written", "by the app"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Slurp(files_ + "/written"), "by the app");

  // Host files are bound read-only, sysfs is read-only.
  for (const char* path : {"/etc/hosts", "/sys/kernel/zol"}) {
    // The probe reports the write error on stdout, which is why the expectation looks in r.out and
    // not r.err.
    r = Run({"run", kAppID, "write", path, "x"});
    EXPECT_THAT(r.out, HasSubstr("Read-only file system")) << path;
  }
}

TEST_F(RunTest, FrontEndFlagsAndUsage) {
  // With no id the front end fails with status 1, prints usage on stdout and the fatal reason on
  // stderr.
  RunResult r = Run({"run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Usage: zol-cli run [--no-sandbox] <appid> [command]\n");
  EXPECT_THAT(r.err, HasSubstr("[FATAL] application ID required\n"));

  // -h is treated as a flag parse failure: usage still goes to stdout, and the error carries the
  // flag package's help-requested message.
  r = Run({"run", "-h"});
  EXPECT_EQ(r.out, "Usage: zol-cli run [--no-sandbox] <appid> [command]\n");
  EXPECT_THAT(r.err, HasSubstr("[FATAL] parse run flags: flag: help requested\n"));

  // After the id everything goes to the application, flags included, after
  // the manifest's own entry arguments.
  WriteManifest("/app/bin/probe", "[\"args\", \"first\"]");
  // The manifest's entry arguments, args and first, come first: the probe runs its args
  // subcommand, which prints each remaining argument in brackets, so first appears ahead of
  // --no-sandbox, -- and -x, none of which were taken as run flags because they follow the id.
  r = Run({"run", kAppID, "--no-sandbox", "--", "-x"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[first]\n[--no-sandbox]\n[--]\n[-x]\n");
  // Rewriting the manifest without entry arguments leaves the command line alone to choose the
  // probe's subcommand.
  WriteManifest("/app/bin/probe");
  // Here --no-sandbox comes before the id, so it is consumed as a run flag; args picks the
  // subcommand and only -x and y reach the application, with no fatal message.
  r = Run({"run", "--no-sandbox", kAppID, "args", "-x", "y"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[-x]\n[y]\n");
  EXPECT_EQ(r.err.find("[FATAL]"), std::string::npos);
}

TEST_F(RunTest, NothingLeaksIntoASharedHostNamespace) {
  // The outer shell gets its own mount namespace whose root is then made recursively shared, so a
  // mount the runtime made without first cutting propagation would appear in the outer table saved
  // to out.outer; out.inner holds the table as the process in $A sees it.
  RunResult r = Script(
      "exec unshare -m --propagation unchanged sh -c '\n"
      "mount --make-rshared /\n" +
      StartWaiting() +
      "cat /proc/$$/mountinfo > \"$OUT.outer\"\n"
      "cat /proc/$A/mountinfo > \"$OUT.inner\"\n"
      "kill -TERM $Z; wait $Z; echo rc=$?\n'");
  // Ending the run with SIGTERM makes it fail with 1, the same status the signal tests below
  // expect.
  ASSERT_THAT(r.out, HasSubstr("rc=1\n")) << r.out << r.err;
  std::string outer = Slurp(sb_.root + "/out.outer");
  ASSERT_FALSE(outer.empty());
  // Neither the base layer's directory nor any per-run directory under /run may show up in the
  // outer namespace.
  EXPECT_THAT(outer, Not(HasSubstr(rootfs_)));
  EXPECT_THAT(outer, Not(HasSubstr("/run/zol-")));

  // The application's own table: mount points as it sees them, in plan order.
  std::vector<std::string> points;
  // Each mountinfo line starts with the mount id, the parent id, major:minor, the root within the
  // file system and then the mount point; only the fifth field is kept.
  for (const std::string& line : Lines(Slurp(sb_.root + "/out.inner"))) {
    std::istringstream in(line);
    std::string id, parent, dev, root, point;
    in >> id >> parent >> dev >> root >> point;
    points.push_back(point);
  }
  // pos gives the index of a mount point, or points.size() when it is absent, so a value below the
  // size proves presence and comparing two values compares listing order.
  auto pos = [&](const std::string& p) { return std::find(points.begin(), points.end(), p) - points.begin(); };
  // Every mount the sandbox needs must be present in the application's table.
  for (const char* p : {"/app", "/proc", "/sys", "/dev", "/dev/pts", "/dev/ptmx", "/tmp", "/etc/hosts"}) {
    EXPECT_LT(pos(p), static_cast<long>(points.size())) << p;
  }
  // The order checks rely on the table listing mounts in the order they were made: /app before
  // /proc, /proc before /sys, devpts before /tmp, and /tmp before the host file binds.
  EXPECT_LT(pos("/app"), pos("/proc"));
  EXPECT_LT(pos("/proc"), pos("/sys"));
  EXPECT_LT(pos("/dev/pts"), pos("/tmp"));
  EXPECT_LT(pos("/tmp"), pos("/etc/hosts"));
}

TEST_F(RunTest, DevHasTheTableAndAWorkingTerminal) {
  // Device nodes are expected with their standard Linux major:minor numbers, the std streams and
  // /dev/fd as links into /proc/self/fd, and no host block device such as /dev/sda.
  RunResult r = Run({"run", kAppID, "stat", "/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom",
                     "/dev/tty", "/dev/console", "/dev/ptmx", "/dev/stdin", "/dev/stdout", "/dev/stderr", "/dev/fd",
                     "/dev/shm", "/dev/pts", "/dev/sda"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "/dev/null c 1:3\n/dev/zero c 1:5\n/dev/full c 1:7\n/dev/random c 1:8\n/dev/urandom c 1:9\n"
            "/dev/tty c 5:0\n/dev/console c 5:1\n/dev/ptmx c 5:2\n/dev/stdin l /proc/self/fd/0\n"
            "/dev/stdout l /proc/self/fd/1\n/dev/stderr l /proc/self/fd/2\n/dev/fd l /proc/self/fd\n"
            "/dev/shm d\n/dev/pts d\n/dev/sda -\n");
  // The pty subcommand must get the first terminal, /dev/pts/0, and report ping.
  r = Run({"run", kAppID, "pty"});
  EXPECT_EQ(r.out, "pty /dev/pts/0 ping\n") << r.err;
}

TEST_F(RunTest, OverlayLayerWinsAndLeavesNothingBehind) {
  // A non-empty rootfs-overlay directory in the install turns on the overlay, and its /etc/motd
  // must win over the base's.
  ASSERT_EQ(Sh("mkdir -p '" + files_ + "/rootfs-overlay/etc'").status, 0);
  Spit(files_ + "/rootfs-overlay/etc/motd", "from the app\n");
  EXPECT_EQ(Run({"run", kAppID, "cat", "/etc/motd"}).out, "from the app\n");

  // While the run waits, its per-run directory /run/zol-$Z holds the overlay's merged, upper and
  // work directories.
  RunResult r = Script(StartWaiting() +
                       "ls /run/zol-$Z\n"
                       "kill -TERM $Z; wait $Z; echo rc=$?\n");
  ASSERT_THAT(r.out, HasSubstr("rc=1\n")) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("merged\nupper\nwork\n"));
  // Vars parses the NAME=value lines of the output; Z is the runtime's pid, which names the
  // per-run directory that must be gone afterwards.
  std::string pid = Vars(r.out)["Z"];
  ExpectNothingLeft(pid);

  // Writes into the root land in the run's upper layer and go with it.
  r = Run({"run", kAppID, "write", "/etc/motd", "changed"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = Run({"run", kAppID, "write", "/var/new", "x"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Slurp(files_ + "/rootfs-overlay/etc/motd"), "from the app\n");
  EXPECT_EQ(Slurp(rootfs_ + "/etc/motd"), "from the base\n");
  EXPECT_FALSE(PathExists(rootfs_ + "/var/new"));
  EXPECT_FALSE(PathExists(files_ + "/rootfs-overlay/var"));
  // The host's shadow file was copied into the upper layer only.
  EXPECT_FALSE(PathExists(rootfs_ + "/etc/shadow"));
}

TEST_F(RunTest, WithoutAnOverlayTheBaseIsTheRoot) {
  // With an empty overlay directory the base itself is the writable root, so /var/new persists in
  // rootfs_ after the run.
  ASSERT_EQ(Sh("mkdir -p '" + files_ + "/rootfs-overlay'").status, 0);  // empty: no overlay
  RunResult r = Run({"run", kAppID, "write", "/var/new", "x"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Slurp(rootfs_ + "/var/new"), "x");
  // The host's shadow file is still not left in the base, even though the base was the root.
  EXPECT_FALSE(PathExists(rootfs_ + "/etc/shadow"));
  std::string pid;
  // AuditEvents is called here only for the run's pid it writes into pid, used to check that no
  // per-run directory remains under /run or under the sandbox's standin/run.
  AuditEvents(&pid);
  EXPECT_FALSE(PathExists("/run/zol-" + pid));
  EXPECT_FALSE(PathExists(sb_.root + "/standin/run/zol-" + pid));
}

TEST_F(RunTest, CgroupLimitsDuringTheRunAndGoneAfter) {
  // The limits are read from the v1 memory and cpu groups named after the runtime's pid, and the
  // application's /proc cgroup file must name zol-$Z on three lines, one per hierarchy used.
  RunResult r = Script(StartWaiting() +
                       "echo mem=$(cat /sys/fs/cgroup/memory/zol-$Z/memory.limit_in_bytes)\n"
                       "echo memsw=$(cat /sys/fs/cgroup/memory/zol-$Z/memory.memsw.limit_in_bytes)\n"
                       "echo shares=$(cat /sys/fs/cgroup/cpu/zol-$Z/cpu.shares)\n"
                       "grep -c zol-$Z /proc/$A/cgroup\n"
                       "kill -TERM $Z; wait $Z\n");
  EXPECT_THAT(r.out, HasSubstr("mem=2147483648\nmemsw=2147483648\nshares=5242\n3\n")) << r.out << r.err;
  ExpectNothingLeft(Vars(r.out)["Z"]);

  // With both limits set to 0 the memory and cpu groups are not made at all while the pids group
  // still is; 2>&1 puts ls's errors for the missing two on stdout.
  r = Script(StartWaiting() +
             "ls -d /sys/fs/cgroup/pids/zol-$Z /sys/fs/cgroup/memory/zol-$Z /sys/fs/cgroup/cpu/zol-$Z 2>&1\n"
             "kill -TERM $Z; wait $Z\n",
             {{"ZOL_MEMORY_LIMIT_MB", "0"}, {"ZOL_CPU_WEIGHT", "0"}});
  std::string z = Vars(r.out)["Z"];
  EXPECT_THAT(r.out, HasSubstr("/sys/fs/cgroup/pids/zol-" + z + "\n")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("memory/zol-" + z + "': No such file"));
  EXPECT_THAT(r.out, HasSubstr("cpu/zol-" + z + "': No such file"));
}

TEST_F(RunTest, HugeMemoryLimitIsRefusedNotWrapped) {
  // The limit is given in megabytes, so the largest signed 64-bit value would overflow once turned
  // into bytes; the run warns that it is too large and still succeeds instead of applying a
  // wrapped, smaller limit.
  RunResult r = Run({"run", kAppID, "exit", "0"}, {{"ZOL_MEMORY_LIMIT_MB", "9223372036854775807"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("is too large"));
}

TEST_F(RunTest, V2LayoutThroughABindMountKillsThroughCgroupKill) {
  // Skipped unless a cgroup2 hierarchy is mounted at /sys/fs/cgroup/unified.
  ZOL_REQUIRE(PathExists("/sys/fs/cgroup/unified/cgroup.procs"), "no cgroup2 hierarchy");
  // In a private mount namespace the v2 hierarchy is bound over /sys/fs/cgroup so the runtime sees
  // a v2 layout; exit 7 marks a failed bind.
  RunResult r = Script(
      "exec unshare -m sh -c '\n"
      "mount --bind /sys/fs/cgroup/unified /sys/fs/cgroup || exit 7\n" +
      StartWaiting() +
      "cat /proc/$A/cgroup\n"
      "kill -TERM $Z; wait $Z; echo rc=$?\n"
      "ls -d /sys/fs/cgroup/zol-$Z 2>&1\n"
      "cat \"$OUT\"'");
  std::map<std::string, std::string> v = Vars(r.out);
  ASSERT_THAT(r.out, HasSubstr("rc=1\n")) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("0::/zol-" + v["Z"] + "\n"));
  EXPECT_THAT(r.out, HasSubstr("zol-" + v["Z"] + "': No such file"));
  // This machine's v2 hierarchy has no memory or cpu controller: both
  // writes are tried and reported.
  EXPECT_THAT(r.out, HasSubstr("cgroup v2 set memory.max: "));
  EXPECT_THAT(r.out, HasSubstr("cgroup v2 set cpu.weight: "));
  // Both the application and the grandchild it started must have ended, killed through the group.
  EXPECT_TRUE(ProcessGone(v["A"]));
  EXPECT_TRUE(ProcessGone(v["G"]));
}

TEST_F(RunTest, MemoryHogIsKilled) {
  // With a 64 MB limit the hog is killed; inside the sandbox a killed application is reported as
  // exit status -1 and the run fails with 1.
  RunResult r = Run({"run", kAppID, "hog"}, {{"ZOL_MEMORY_LIMIT_MB", "64"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("[FATAL] failed to run app: exit status -1\n"));
}

TEST_F(RunTest, GrandchildInItsOwnSessionEndsWithTheRun) {
  // The spawn subcommand writes the grandchild's pid to /app/gpid, which is files_/gpid on the
  // host; the grandchild must be gone once the run returns.
  RunResult r = Run({"run", kAppID, "spawn", "/app/gpid"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string g = Slurp(files_ + "/gpid");
  ASSERT_FALSE(g.empty());
  EXPECT_TRUE(ProcessGone(g));
}

TEST_F(RunTest, TerminationSignalsKillTheTreeAndTeardownCompletes) {
  struct Case {
    const char* name;
    const char* send;
  };
  for (const Case& c : {Case{"SIGTERM", "kill -TERM $Z"}, Case{"SIGHUP", "kill -HUP $Z"},
                        Case{"two SIGINTs", "kill -INT $Z; sleep 0.05; kill -INT $Z"}}) {
    SCOPED_TRACE(c.name);
    RunResult r = Script(StartWaiting() + c.send + "; wait $Z; echo rc=$?\n");
    std::map<std::string, std::string> v = Vars(r.out);
    EXPECT_THAT(r.out, HasSubstr("rc=1\n")) << r.out << r.err;
    // The runtime's own output went to out inside the sandbox root, not to r.out.
    EXPECT_THAT(Slurp(sb_.root + "/out"), HasSubstr("[FATAL] failed to run app: exit status -1\n"));
    EXPECT_TRUE(ProcessGone(v["A"]));
    EXPECT_TRUE(ProcessGone(v["G"]));
    // The probe's wait subcommand writes /app/mark when it is signalled, so its absence means the
    // runtime killed the tree instead of forwarding the signal.
    EXPECT_FALSE(PathExists(files_ + "/mark")) << "the application received the signal";
    std::vector<std::string> events = AuditEvents();
    ASSERT_FALSE(events.empty());
    // The last audit record must be the destroy record with exit 1, proving the teardown ran to
    // its end.
    EXPECT_EQ(events.back(), "RUNTIME_DESTROY exit=1");
    ExpectNothingLeft(v["Z"]);
  }
}

TEST_F(RunTest, WithoutControlGroupsASignalKillsTheProcessTree) {
  // No hierarchy can be written: no group exists, and only the walk of the
  // application's process tree can end it.
  RunResult r = Script(
      "exec unshare -m sh -c '\n"
      "mount -t tmpfs -o ro none /sys/fs/cgroup || exit 7\n" +
      StartWaiting() +
      "kill -TERM $Z; wait $Z; echo rc=$?\n"
      "cat \"$OUT\"'");
  std::map<std::string, std::string> v = Vars(r.out);
  ASSERT_THAT(r.out, HasSubstr("rc=1\n")) << r.out << r.err;
  // The failed mkdir of the v1 pids group is reported, and the run still started the application
  // it then had to kill.
  EXPECT_THAT(r.out, HasSubstr("cgroup v1 pids mkdir /sys/fs/cgroup/pids/zol-" + v["Z"]));
  EXPECT_THAT(r.out, HasSubstr("[FATAL] failed to run app: exit status -1\n"));
  EXPECT_TRUE(ProcessGone(v["A"]));
  // The grandchild left the tree when its parent exited; nothing can find it.
  if (!v["G"].empty()) ::kill(std::stoi(v["G"]), SIGKILL);
}

// Without control groups a process that left the application's tree
// outlives the run, in the run's mount namespace: the end of the run takes
// the application's files away from it all the same.
TEST_F(RunTest, AProcessThatOutlivesTheRunLosesApp) {
  RunResult r = Script(
      "exec unshare -m sh -c '\n"
      "mount -t tmpfs -o ro none /sys/fs/cgroup || exit 7\n"
      "rm -f \"$FILES/gpid\"\n"
      "\"$ZOL\" run com.calderim.probe spawn /app/gpid > \"$OUT\" 2>&1; echo rc=$?\n"
      "G=$(cat \"$FILES/gpid\"); echo G=$G\n"
      "echo root=$(grep -c \" / \" /proc/$G/mountinfo) app=$(grep -c \" /app \" /proc/$G/mountinfo)'");
  std::map<std::string, std::string> v = Vars(r.out);
  ASSERT_FALSE(v["G"].empty()) << r.out << r.err;
  ::kill(std::stoi(v["G"]), SIGKILL);
  ASSERT_THAT(r.out, HasSubstr("rc=0\n")) << r.out << Slurp(sb_.root + "/out");
  // Its namespace still holds the run's root; /app is no longer mounted in it.
  EXPECT_THAT(r.out, HasSubstr(" app=0\n")) << r.out;
  // A root=0 would mean the grandchild no longer sees the run's root at all, so it must be
  // non-zero.
  EXPECT_THAT(r.out, Not(HasSubstr("root=0 "))) << r.out;
}

TEST_F(RunTest, SignalDuringTeardownStillLeavesNothingBehind) {
  ASSERT_EQ(Sh("mkdir -p '" + files_ + "/rootfs-overlay/etc'").status, 0);
  Spit(files_ + "/rootfs-overlay/etc/motd", "from the app\n");
  // A burst of signals: the first starts the teardown, the rest arrive while
  // it runs and must not end the runtime half-way.
  RunResult r = Script(StartWaiting() +
                       "kill -INT $Z; for i in 1 2 3 4 5 6 7 8 9 10; do kill -INT $Z 2>/dev/null; kill -TERM $Z "
                       "2>/dev/null; sleep 0.002; done; wait $Z; echo rc=$?\n");
  std::map<std::string, std::string> v = Vars(r.out);
  // The run fails with 1; a signal of the burst that comes once everything
  // is written may still end the finished process (143), since default
  // handling is back by then. What it must never do is end it earlier.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("rc=(1|143)\n")) << r.out << r.err;
  // Whatever the burst did, the teardown wrote its destroy record with exit 1 and removed
  // everything.
  EXPECT_EQ(AuditEvents().back(), "RUNTIME_DESTROY exit=1");
  ExpectNothingLeft(v["Z"]);
}

// Runs `run ARGS` with the stand-ins. Prints rc=, the run's output, and
// "run:" with what /run holds after it.
RunResult RunWithStandIns(const Sandbox& sb, const std::string& args, bool run_on_tmpfs,
                          const std::string& wrap = "") {
  StandIns opts;
  opts.run_on_tmpfs = run_on_tmpfs;
  // wrap, such as a timeout command, is put in front of the runtime; 2>&1 puts its messages in
  // out, and ls -A /run after it lists what stayed in /run.
  return ShWithStandIns(sb, wrap + " \"$ZOL\" run " + args + " 2>&1; echo rc=$?\necho run:$(ls -A /run)\n", opts);
}

TEST_F(RunTest, LinksInLayersNeverMakeTheTeardownDeleteOutsideTheRun) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string refused;  // the target the run names
  };
  const Case cases[] = {
      {"base proc -> .", [&] { ASSERT_EQ(Sh("rmdir '" + rootfs_ + "/proc' 2>/dev/null; ln -sfn . '" + rootfs_ + "/proc'").status, 0); },
       "/merged/proc: it resolves to the sandbox root"},
      {"overlay app -> . and files/proc -> .",
       [&] { ASSERT_EQ(Sh("ln -sfn . '" + files_ + "/rootfs-overlay/app' && ln -sfn . '" + files_ + "/proc'").status, 0); },
       "/merged/app: it resolves to the sandbox root"},
  };
  for (const Case& c : cases) {
    for (bool tmpfs : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (tmpfs ? ", /run on tmpfs" : ", /run on the root file system"));
      // Each case starts from no proc links and a fresh overlay holding only /etc/motd, so the
      // overlay is in use and an earlier case's links cannot carry over.
      ASSERT_EQ(Sh("rm -rf '" + rootfs_ + "/proc' '" + files_ + "/proc' '" + files_ + "/rootfs-overlay' && mkdir -p '" +
                   files_ + "/rootfs-overlay/etc'")
                    .status,
                0);
      Spit(files_ + "/rootfs-overlay/etc/motd", "from the app\n");
      c.arrange();
      RunResult r = RunWithStandIns(sb_, std::string(kAppID) + " exit 0", tmpfs);
      EXPECT_THAT(r.out, HasSubstr("rc=1\n")) << r.out << r.err;
      // The run must fail naming the mount target it refused inside /run/zol-PID.
      EXPECT_THAT(r.out, ::testing::ContainsRegex("\\[FATAL\\] failed to run app: .*refusing mount target /run/zol-[0-9]+" +
                                                  c.refused))
          << r.out;
      // The run: line must exist and hold no zol- entry, so the teardown removed the per-run
      // directory without following the link.
      EXPECT_THAT(r.out, ::testing::ContainsRegex("run:[^\n]*\n$"));
      EXPECT_THAT(r.out, Not(::testing::ContainsRegex("run:[^\n]*zol-")));
      // A file in the standin home and every layer file must be unchanged, proving that the
      // teardown removed nothing outside the run.
      EXPECT_EQ(Slurp(sb_.root + "/standin/home/user/keep"), "mine\n");
      EXPECT_EQ(Slurp(files_ + "/rootfs-overlay/etc/motd"), "from the app\n");
      EXPECT_TRUE(PathExists(files_ + "/bin/probe"));
      EXPECT_TRUE(PathExists(rootfs_ + "/bin/busybox"));
    }
  }
}

TEST_F(RunTest, HostSecretsNeverLeaveTheRunThroughALink) {
  // The overlay's etc is a link to app, so copying host files into the upper etc could follow it
  // into the install.
  ASSERT_EQ(Sh("mkdir -p '" + files_ + "/rootfs-overlay' && ln -s app '" + files_ + "/rootfs-overlay/etc'").status, 0);
  RunResult r = RunWithStandIns(sb_, std::string(kAppID) + " exit 0", false);
  // Only that the run finished is checked; the point is what it left behind.
  EXPECT_THAT(r.out, HasSubstr("rc=")) << r.out;
  // The marker string must appear in no file of the install or the base.
  EXPECT_EQ(Sh("grep -rl STANDIN-SHADOW-7f3a '" + install_ + "' '" + rootfs_ + "'").out, "");
  EXPECT_FALSE(PathExists(files_ + "/shadow"));
  EXPECT_FALSE(PathExists(files_ + "/hosts"));
}

TEST_F(RunTest, MountPointLinksResolveInsideTheLayer) {
  // Absolute, as many root file systems have it; the target is the layer's.
  ASSERT_EQ(Sh("mkdir -p '" + rootfs_ + "/run' && echo \"layer's own\" > '" + rootfs_ + "/run/resolv.conf' && ln -s "
               "/run/resolv.conf '" + rootfs_ + "/etc/resolv.conf'")
                .status,
            0);
  RunResult r = RunWithStandIns(sb_, std::string(kAppID) + " cat /etc/resolv.conf", true);
  // The application reads the host's file bound at the link's target inside the layer, while the
  // layer's own file stays unchanged on disk.
  EXPECT_THAT(r.out, HasSubstr("nameserver 192.0.2.53\nrc=0\n")) << r.out;
  EXPECT_EQ(Slurp(rootfs_ + "/run/resolv.conf"), "layer's own\n");

  // Pointing at a path that only the host has, it leads into the layer,
  // where nothing is there to bind on: the host's file stays untouched.
  const std::string host_only = sb_.root + "/host-only/resolv.conf";
  // The link now points at an absolute path that exists only on the host; resolved inside the
  // layer it leads nowhere.
  ASSERT_EQ(Sh("mkdir -p '" + sb_.root + "/host-only' && echo host > '" + host_only + "' && ln -sfn '" + host_only +
               "' '" + rootfs_ + "/etc/resolv.conf'")
                .status,
            0);
  r = RunWithStandIns(sb_, std::string(kAppID) + " cat /etc/resolv.conf", true);
  // The bind target cannot be created, so the run fails with 1, and the host's file keeps its
  // content with nothing added beside it.
  EXPECT_THAT(r.out, HasSubstr("create bind target " + rootfs_ + "/etc/resolv.conf: open " + rootfs_ +
                               "/etc/resolv.conf: no such file or directory"))
      << r.out;
  EXPECT_THAT(r.out, HasSubstr("rc=1\n"));
  EXPECT_EQ(Slurp(host_only), "host\n");
  EXPECT_EQ(Sh("ls -A '" + sb_.root + "/host-only'").out, "resolv.conf\n");
}

// The live processes whose command line holds `tag`.
std::vector<pid_t> LiveTagged(const std::string& tag) {
  std::vector<pid_t> out;
  // No /proc means no processes can be listed, and the result is empty.
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    // Only entries starting with 1 to 9 are process ids; self and the other named entries are
    // skipped.
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    pid_t p = std::atoi(e->d_name);
    // The test process itself is skipped, since its own command line may hold the tag.
    if (p == ::getpid()) continue;
    std::string cmdline = Slurp(std::string("/proc/") + e->d_name + "/cmdline");
    std::string stat = Slurp(std::string("/proc/") + e->d_name + "/stat");
    // A process that vanished between the two reads leaves stat empty, and ) Z marks a zombie by
    // the state field that follows the command name in stat; neither can be killed, so both are
    // skipped.
    if (cmdline.find(tag) == std::string::npos || stat.empty() || stat.find(") Z ") != std::string::npos) continue;
    out.push_back(p);
  }
  ::closedir(d);
  return out;
}

// Kills what a failed run left behind, so that it does not outlive the test.
void KillTagged(const std::string& tag) {
  // Up to 2000 rounds with 1 ms sleeps are made, because the forking loops keep starting new
  // tagged processes until their parents are gone too.
  for (int round = 0; round < 2000; ++round) {
    std::vector<pid_t> live = LiveTagged(tag);
    if (live.empty()) return;
    for (pid_t p : live) ::kill(p, SIGKILL);
    ::usleep(1000);
  }
}

TEST_F(RunTest, AnApplicationThatForksWhileItExitsLeavesNothing) {
  // With /bin/sh as the entry, everything after the id is passed to the shell, so -c runs the
  // script below.
  WriteManifest("/bin/sh");
  // The tag is passed to sleep, so that the processes the script starts can be found by their
  // command lines.
  const std::string tag = "32109";
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    // Leftovers must not hold the output pipes, or the test would wait on them.
    RunResult r = Run({"run", kAppID, "-c",
                       "exec >/dev/null 2>&1; for j in 1 2 3 4; do (while :; do sleep " + tag +
                           " & done) & done; sleep 0.2; exit 0"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A group that could not be removed would mean processes were still in it when the teardown
    // ran.
    EXPECT_THAT(r.err, Not(HasSubstr("failed to remove cgroup path")));
    std::string pid;
    AuditEvents(&pid);
    ExpectNothingLeft(pid);
    // Any tagged process still alive after the run outlived it.
    EXPECT_EQ(LiveTagged(tag).size(), 0u) << "processes outlived the run";
    // Survivors are killed and the groups removed after each run, so a failure in one run does not
    // spill into the next.
    KillTagged(tag);
    for (const char* c : {"pids", "memory", "cpu"}) ::rmdir((std::string("/sys/fs/cgroup/") + c + "/zol-" + pid).c_str());
  }
}

TEST_F(RunTest, InsideTheSandbox) {
  // The info subcommand prints the NoNewPrivs line from its status, then its pid, pgid and working
  // directory.
  RunResult r = Run({"run", kAppID, "info"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("NoNewPrivs:\\s+1\npid=([0-9]+) pgid=([0-9]+) cwd=/\n")))
      << r.out;
  // Pid equal to pgid means the application leads its own process group.
  EXPECT_EQ(m[1], m[2]);

  // Exactly the seven names (those with values) and DRAV_SANDBOX, whatever the
  // caller's environment holds (the harness sets HOME and USER).
  r = Run({"run", kAppID, "env"});
  // The whole environment is compared, so any variable passed through from the caller fails the
  // check.
  EXPECT_EQ(r.out,
            "DRAV_APP_ID=com.calderim.probe\nDRAV_APP_NAME=probe\nDRAV_APP_VERSION=1.0\n"
            "DRAV_RUNTIME_BASE=busybox\nPATH=/app/bin:/usr/bin:/bin\nLD_LIBRARY_PATH=/app/lib\nDRAV_SANDBOX=1\n");

  // fd 7 is open in the shell that starts the runtime; the application must see only 0, 1 and 2.
  r = Script("exec 7</dev/null; exec \"$ZOL\" run com.calderim.probe fds");
  EXPECT_EQ(r.out, "0\n1\n2\n") << r.err;
}

TEST_F(RunTest, OnTheHost) {
  RunResult r = Run({"run", "--no-sandbox", kAppID, "env"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> env = Lines(r.out);
  auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
  // On the host, /app in PATH and LD_LIBRARY_PATH is replaced by the install's files directory.
  EXPECT_TRUE(has("PATH=" + files_ + "/bin:/usr/bin:/bin"));
  EXPECT_TRUE(has("LD_LIBRARY_PATH=" + files_ + "/lib"));
  EXPECT_TRUE(has("HOME=" + sb_.home));  // the runtime's own; the manifest's HOME is not passed
  EXPECT_TRUE(has("DRAV_APP_ID=com.calderim.probe"));
  EXPECT_EQ(r.out.find("DRAV_SANDBOX"), std::string::npos);
  // rfind with position 0 is a prefix test, so exactly one line may start with PATH=.
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }), 1);

  r = Script("exec 7</dev/null; exec \"$ZOL\" run --no-sandbox com.calderim.probe fds");
  EXPECT_EQ(r.out, "0\n1\n2\n") << r.err;

  // On the host a command argument holding ; is refused before the application starts.
  r = Run({"run", "--no-sandbox", kAppID, "args", "a;b"});
  EXPECT_THAT(r.err, HasSubstr("[FATAL] failed to run app: invalid command argument: a;b\n"));
}

TEST_F(RunTest, ExitCodesAsRecorded) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string fatal;  // empty: none
    std::string recorded;
  };
  // In the sandbox any failure is recorded as exit 1 and a killed application reports status -1,
  // while on the host the real code is recorded: 3 for exit 3 and -1 for a kill, which is reported
  // as signal: killed.
  const Case cases[] = {
      {{"run", kAppID, "exit", "0"}, 0, "", "RUNTIME_DESTROY exit=0"},
      {{"run", kAppID, "exit", "3"}, 1, "[FATAL] failed to run app: exit status 3\n", "RUNTIME_DESTROY exit=1"},
      {{"run", kAppID, "selfkill"}, 1, "[FATAL] failed to run app: exit status -1\n", "RUNTIME_DESTROY exit=1"},
      {{"run", "--no-sandbox", kAppID, "exit", "3"}, 1, "[FATAL] failed to run app: exit status 3\n",
       "RUNTIME_DESTROY exit=3"},
      {{"run", "--no-sandbox", kAppID, "selfkill"}, 1, "[FATAL] failed to run app: signal: killed\n",
       "RUNTIME_DESTROY exit=-1"},
      {{"run", "--no-sandbox", kAppID, "exit", "0"}, 0, "", "RUNTIME_DESTROY exit=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back() + (c.args[1] == "--no-sandbox" ? " on the host" : " in the sandbox"));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.fatal.empty()) {
      EXPECT_EQ(r.err.find("[FATAL]"), std::string::npos) << r.err;
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.fatal));
    }
    std::string pid;
    std::vector<std::string> events = AuditEvents(&pid);
    ASSERT_GE(events.size(), 3u);
    // Each run adds three records at the end: PKG_RUN, RUNTIME_CREATE and the destroy record with
    // the recorded code.
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
              (std::vector<std::string>{"PKG_RUN", "RUNTIME_CREATE", c.recorded}));
    ExpectNothingLeft(pid);
  }
  // After all six runs the active runtime gauge is back at 0.
  EXPECT_THAT(Slurp(sb_.metrics_path), HasSubstr("zol_runtime_active 0\n"));
  // A run starts its process with the gauge at 0; the file still counts the
  // recorded applications.
  EXPECT_THAT(Slurp(sb_.metrics_path), HasSubstr("zol_installed_packages 1\n"));
}

TEST_F(RunTest, FailureChains) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string fatal;
  };
  // The cases run in order and each arrange changes the install for good; the base is removed last
  // because the earlier cases need it.
  const Case cases[] = {
      {"entry missing inside the sandbox", [&] { WriteManifest("/app/bin/missing", "[]"); },
       "[FATAL] failed to run app: fork/exec /app/bin/missing: no such file or directory\n"},
      {"relative entry", [&] { WriteManifest("bin/probe", "[]"); },
       "[FATAL] failed to run app: relative executable path is not allowed: bin/probe\n"},
      {"script whose interpreter the base lacks",
       [&] {
         // The script is executable but names an interpreter the base does not have, so the error
         // names the interpreter, not the script.
         Spit(files_ + "/bin/yamllint", "#!/usr/bin/python3\nprint(1)\n", 0755);
         WriteManifest("/app/bin/yamllint", "[]");
       },
       "[FATAL] failed to run app: fork/exec /app/bin/yamllint: interpreter /usr/bin/python3 not found\n"},
      {"base layer not installed", [&] { ASSERT_EQ(Sh("rm -rf '" + rootfs_ + "'").status, 0); },
       "[FATAL] failed to run app: runtime rootfs not found: " + rootfs_ + " (install runtime first)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    RunResult r = Run({"run", kAppID});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.fatal));
    std::string pid;
    std::vector<std::string> events = AuditEvents(&pid);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
              (std::vector<std::string>{"PKG_RUN", "RUNTIME_CREATE", "RUNTIME_DESTROY exit=1"}));
    ExpectNothingLeft(pid);
  }
  // None of the failed runs removed the application's files.
  EXPECT_TRUE(PathExists(files_ + "/bin/probe"));

  size_t before = AuditEvents().size();
  // An id that is not installed fails at creation, before any audit record is written.
  RunResult r = Run({"run", "com.calderim.nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("[FATAL] failed to create runtime: app com.calderim.nope not installed\n"));
  EXPECT_EQ(AuditEvents().size(), before);
}

// A layer may hold a device node, a FIFO or a socket where the host's shadow
// files are copied: nothing is written into it, the run neither blocks nor
// fails, and the warning names what the file is.
TEST_F(RunTest, SpecialFilesAtTheShadowPathsReceiveNothing) {
  ZOL_REQUIRE_TOOL("losetup");
  ASSERT_EQ(Sh("mkdir -p '" + files_ + "/rootfs-overlay/etc'").status, 0);
  Spit(files_ + "/rootfs-overlay/etc/motd", "from the app\n");
  const std::string scratch = sb_.root + "/scratch.img";
  // A 1 MiB scratch file is attached to a free loop device, whose path losetup prints.
  RunResult loop = Sh("truncate -s 1M '" + scratch + "' && losetup -f --show '" + scratch + "'");
  ASSERT_EQ(loop.status, 0) << loop.err;
  const std::string dev = Lines(loop.out).at(0);
  struct Detach {
    std::string dev;
    // The destructor detaches the loop device even when an ASSERT leaves the test early.
    ~Detach() { Sh("losetup -d '" + dev + "'"); }
  } detach{dev};
  struct Case {
    const char* name;
    std::string make;  // run in etc of the base
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"block device", "mknod shadow b $(stat -c '%t %T' " + dev + " | (read a b; echo $((0x$a)) $((0x$b))))",
       {"failed to copy /etc/shadow into sandbox: /run/zol-"}},
      {"FIFO and socket", "mkfifo gshadow && python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"shadow\")'",
       {"/etc/shadow is a socket, not a regular file", "/etc/gshadow is a FIFO, not a regular file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Sh("cd '" + rootfs_ + "/etc' && rm -f shadow gshadow && " + c.make).status, 0);
    // The 10 s kill timeout ends a run that blocks opening the FIFO, which then fails the rc=0
    // check.
    RunResult r = RunWithStandIns(sb_, std::string(kAppID) + " exit 0", true, "timeout -s KILL 10");
    EXPECT_THAT(r.out, HasSubstr("rc=0\n")) << r.out << r.err;
    for (const std::string& w : c.warnings) EXPECT_THAT(r.out, HasSubstr(w)) << r.out;
    EXPECT_THAT(r.out, Not(::testing::ContainsRegex("run:[^\n]*zol-"))) << "nothing left behind";
    // The scratch file must still be all zeros across its 1048576 bytes, so nothing was copied
    // into the device.
    EXPECT_EQ(Sh("cmp -n 1048576 '" + scratch + "' /dev/zero").status, 0) << "the device was written";
  }
  // The special files are removed so that later tests get a normal base.
  ASSERT_EQ(Sh("rm -f '" + rootfs_ + "/etc/shadow' '" + rootfs_ + "/etc/gshadow'").status, 0);
}

// Two zol-cli processes with the same pid (each pid 1 of its own pid
// namespace) share /run and the control-group tree: each keeps its own
// upper layer and its own groups.
TEST_F(RunTest, RunsWithTheSamePidNeverShareTheirLayerOrGroups) {
  ZOL_REQUIRE_TOOL("unshare");
  ASSERT_EQ(Sh("mkdir -p '" + files_ + "/rootfs-overlay/etc'").status, 0);
  Spit(files_ + "/rootfs-overlay/etc/motd", "from the app\n");
  WriteManifest("/bin/sh");
  // The zol-1 entries present before the runs are recorded, so that only the ones the runs made
  // count.
  const std::string before = Sh("ls /run /sys/fs/cgroup/pids /sys/fs/cgroup/memory /sys/fs/cgroup/cpu | grep -E '^zol-1(-[0-9]+)?$'").out;
  RunResult r = Script(
      "rm -f \"$FILES\"/ready* \"$FILES\"/go*\n"
      "unshare -pf \"$ZOL\" run com.calderim.probe -c 'echo A > /etc/owner; grep :pids: /proc/self/cgroup > /app/cgA; "
      "touch /app/readyA; while [ ! -f /app/goA ]; do sleep 0.05; done; echo owner=$(cat /etc/owner)' > \"$OUT.A\" 2>&1 &\n"
      "PA=$!\n"
      "i=0; while [ ! -f \"$FILES/readyA\" ]; do i=$((i+1)); [ $i -gt 1000 ] && break; sleep 0.01; done\n"
      "unshare -pf \"$ZOL\" run com.calderim.probe -c 'echo B > /etc/owner; grep :pids: /proc/self/cgroup > /app/cgB; "
      "echo owner=$(cat /etc/owner)' > \"$OUT.B\" 2>&1; echo rcB=$?\n"
      "touch \"$FILES/goA\"; wait $PA; echo rcA=$?\n"
      "echo A:; cat \"$OUT.A\"; echo B:; cat \"$OUT.B\"\n");
  // Each run must read back its own owner, so the two upper layers stayed apart though both
  // runtimes were pid 1.
  ExpectOutHas(r, {"rcB=0\n", "rcA=0\n", "A:\nowner=A\nB:\nowner=B\n"});
  const std::string cg_a = Slurp(files_ + "/cgA"), cg_b = Slurp(files_ + "/cgB");
  EXPECT_THAT(cg_a, HasSubstr(":pids:/zol-1"));
  EXPECT_THAT(cg_b, HasSubstr(":pids:/zol-1"));
  // Both groups start with zol-1 but must differ, so the second run did not reuse the first's
  // group.
  EXPECT_NE(cg_a, cg_b);
  // When both runs are done the same zol-1 entries as before remain, none added.
  EXPECT_EQ(Sh("ls /run /sys/fs/cgroup/pids /sys/fs/cgroup/memory /sys/fs/cgroup/cpu | grep -E '^zol-1(-[0-9]+)?$'").out, before);
}

// Layer paths of about 2,000 characters each: written out, the overlay's
// options would pass the page that the kernel takes.
TEST_F(RunTest, LongDirectoriesStillGiveAWritableRoot) {
  std::string deep = sb_.root;
  // Nine components of a slash and 220 letters add 1989 characters to the root, so the assertion
  // below holds.
  for (int i = 0; i < 9; ++i) deep += "/" + std::string(220, static_cast<char>('a' + i));
  ASSERT_GT(deep.size(), 2000u);
  ASSERT_EQ(Sh("mkdir -p '" + deep + "' && mv '" + sb_.app_dir + "' '" + deep + "/apps' && mv '" + sb_.runtime_dir +
               "' '" + deep + "/rt'")
                .status,
            0);
  // install_ and files_ follow the moved tree, and the database is rewritten after the change.
  install_ = deep + "/apps/" + kAppID + "/1.0";
  files_ = install_ + "/files";
  WriteDB();
  ASSERT_EQ(Sh("mkdir -p '" + files_ + "/rootfs-overlay/etc'").status, 0);
  Spit(files_ + "/rootfs-overlay/etc/motd", "from the app\n");
  WriteManifest("/bin/sh");
  // DRAV_APP_DIR and DRAV_RUNTIME_DIR point the runtime at the moved directories.
  RunResult r = Run({"run", kAppID, "-c", "echo written > /etc/new && cat /etc/new /etc/motd"},
                    {{"DRAV_APP_DIR", deep + "/apps"}, {"DRAV_RUNTIME_DIR", deep + "/rt"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "written\nfrom the app\n") << r.err;
  // The new file went to the run's upper layer, not the base's rootfs.
  EXPECT_FALSE(PathExists(deep + "/rt/busybox-x86_64/rootfs/etc/new"));
}

// The application has ended and the teardown is removing a large upper
// layer when SIGTERM comes: the run fails as a signalled one.
TEST_F(RunTest, SignalDuringTheTeardownFailsTheRun) {
  ASSERT_EQ(Sh("mkdir -p '" + files_ + "/rootfs-overlay/etc'").status, 0);
  Spit(files_ + "/rootfs-overlay/etc/motd", "from the app\n");
  WriteManifest("/bin/sh");
  RunResult r = Script(
      "rm -f \"$FILES/done\"\n"
      "\"$ZOL\" run com.calderim.probe -c 'mkdir /var/big && i=0 && while [ $i -lt 30000 ]; do : > /var/big/f$i; "
      "i=$((i+1)); done; touch /app/done' > \"$OUT\" 2>&1 &\n"
      "Z=$!\n"
      "i=0; while [ ! -f \"$FILES/done\" ]; do i=$((i+1)); [ $i -gt 6000 ] && break; sleep 0.01; done\n"
      "sleep 0.05; kill -TERM $Z; wait $Z; echo rc=$?; echo Z=$Z\n");
  EXPECT_THAT(r.out, HasSubstr("rc=1\n")) << r.out << Slurp(sb_.root + "/out");
  EXPECT_THAT(Slurp(sb_.root + "/out"), HasSubstr("[FATAL] failed to run app: exit status -1\n"));
  EXPECT_EQ(AuditEvents().back(), "RUNTIME_DESTROY exit=1");
  ExpectNothingLeft(Vars(r.out)["Z"]);
}

TEST_F(RunTest, HostRoadRewritesOnlyAWholeLeadingApp) {
  ASSERT_EQ(Sh("cp '" + files_ + "/bin/probe' '" + files_ + "/bin/app'").status, 0);
  // The third WriteManifest argument is expected as PYTHONPATH; /opt/apple/lib starts with /app
  // only as a string, and the entry is named app to add such a prefix case as well.
  WriteManifest("/app/bin/app", "[]", "/opt/apple/lib:/app/lib");
  RunResult r = Run({"run", "--no-sandbox", kAppID, "env"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the entry whose first component is exactly /app is rewritten to the files directory.
  EXPECT_THAT(Lines(r.out), ::testing::Contains("PYTHONPATH=/opt/apple/lib:" + files_ + "/lib"));
}

// What the privileged path once dropped without a word is named: a signal
// trap that cannot be set stops the run before its first record, and a host
// shadow file that cannot be read is named.
TEST_F(RunTest, FailuresOnceDroppedAreNamed) {
  ASSERT_EQ(Sh("mkdir -p '" + files_ + "/rootfs-overlay/etc'").status, 0);
  Spit(files_ + "/rootfs-overlay/etc/motd", "from the app\n");
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> shown;
    size_t records;  // audit records the run adds
  };
  // ASAN_OPTIONS turns off ASan's link-order check so that the preloaded shim can load in
  // sanitizer builds.
  const std::string preload = "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=";
  const Case cases[] = {
      {"no trap for SIGHUP",
       preload + "\"$SHIMS/libzol_sigaction_shim.so\" ZOL_SHIM_SIGACTION_FAIL=1 \"$ZOL\" run com.calderim.probe exit 0 2>&1; "
       "echo rc=$?\n",
       {"[FATAL] failed to run app: trap signals: sigaction hangup: invalid argument\nrc=1\n"},
       0},
      {"the host's shadow file unreadable",
       preload + "\"$SHIMS/libzol_eio_shim.so\" ZOL_SHIM_EIO_PATH=/etc/shadow ZOL_SHIM_EIO_AFTER=0 \"$ZOL\" run com.calderim.probe "
       "exit 0 2>&1; echo rc=$?\n",
       {"failed to copy /etc/shadow into sandbox: read /etc/shadow: input/output error\n", "rc=0\n"},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t records = AuditEvents().size();
    RunResult r = Script(c.script);
    for (const std::string& shown : c.shown) EXPECT_THAT(r.out, HasSubstr(shown)) << r.err;
    EXPECT_EQ(AuditEvents().size(), records + c.records);
  }
}

// A run holds its installed tree and its base layer: while it runs, every
// command that would delete what the application sees is refused, names the
// run that holds it, and leaves the files alone. Once the run has ended the
// same commands go through.
TEST_F(RunTest, CommandsThatWouldDeleteWhatARunSeesWaitForItsEnd) {
  const std::string pkgs = sb_.Path("pkgs");
  ASSERT_EQ(Sh("mkdir -p " + Q(pkgs)).status, 0);
  AppFields spec;
  spec.id = kAppID;
  spec.name = "probe";
  spec.base = "busybox";
  spec.command = "/app/bin/probe";
  // A probe package is built from the same id and entry as the installed one.
  ASSERT_TRUE(MakePackage(pkgs + "/probe.zol", AppManifestJSON(spec), {{"bin/probe", "#!/bin/sh\n"}}));
  // A base package at version 2.0 is built from the installed base layer's own rootfs.
  ASSERT_TRUE(MakeBasePackage(pkgs + "/base.zol", "busybox", "x86_64", "2.0", rootfs_));
  const char* kCommands[] = {"uninstall base.busybox-x86_64", "install $PKGS/base.zol", "install $PKGS/probe.zol",
                             "upgrade $PKGS/probe.zol", "uninstall com.calderim.probe"};
  std::string script = StartWaiting();
  int n = 0;
  for (const char* c : kCommands) {
    // Each command's stderr goes to its own numbered file, and its exit status is printed as rc=.
    script += "\"$ZOL\" " + std::string(c) + " >/dev/null 2>\"$OUT." + std::to_string(n++) + "\"; echo \"rc=$?\"\n";
  }
  // After all commands, the application must still be alive, its probe binary equal to the
  // original and the base's busybox still executable.
  script += "kill -0 $A && echo alive\n"
            "cmp \"$FILES/bin/probe\" \"$PROBE\" && [ -x \"$ROOTFS/bin/busybox\" ] && echo intact\n"
            "kill -TERM $Z; wait $Z\n";
  RunResult r = Script(script, {{"PKGS", pkgs}});
  const std::string z = Vars(r.out)["Z"];
  ASSERT_FALSE(z.empty()) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("alive\nintact\n")) << r.out;
  // The refusal names the run by the runtime's pid and its full command line, here the one
  // StartWaiting started.
  const std::string held_by = " is in use by a running application (pid " + z + ": " + StandInZolBin(sb_) +
                              " run com.calderim.probe wait /app/ready /app/mark /app/gpid)\n"
                              "  Tip: end that run, then run this command again\n";
  const std::string want[] = {"[FATAL] uninstall failed: base layer busybox-x86_64" + held_by,
                              "[FATAL] install failed: base layer busybox-x86_64" + held_by,
                              "[FATAL] install failed: com.calderim.probe 1.0" + held_by,
                              "[FATAL] upgrade failed: com.calderim.probe 1.0" + held_by,
                              "[FATAL] uninstall failed: com.calderim.probe 1.0" + held_by};
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(kCommands[i]);
    const std::string err = Slurp(sb_.root + "/out." + std::to_string(i));
    EXPECT_THAT(err, HasSubstr(want[i])) << err;
  }
  // With one line subtracted, the count must equal the n rc lines plus alive and intact, so no
  // command printed anything else to stdout.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n') - 1, n + 2) << r.out;
  // None of the five commands may succeed while the run holds its files.
  EXPECT_THAT(r.out, Not(HasSubstr("rc=0"))) << r.out;

  // Once the run has ended, the same install, upgrade and base commands go through.
  for (const char* c : {"install", "upgrade"}) {
    RunResult after = sb_.Zol({c, pkgs + "/probe.zol"});
    EXPECT_EQ(after.status, 0) << c << ": " << after.err;
  }
  RunResult base = sb_.Zol({"install", pkgs + "/base.zol"});
  EXPECT_EQ(base.status, 0) << base.err;
  RunResult gone = sb_.Zol({"uninstall", "base.busybox-x86_64"});
  EXPECT_EQ(gone.status, 0) << gone.err;
}

// An uninstall removes the versions beside the recorded one that no record
// names, except one a run still holds: that one stays, with a warning that
// names the run, and the run goes on undisturbed.
TEST_F(RunTest, UninstallKeepsAnOldVersionARunHolds) {
  const std::string pkgs = sb_.Path("pkgs");
  const std::string id_dir = sb_.app_dir + "/" + kAppID;
  // A 0.9 directory is made beside the installed 1.0 without any record naming it.
  ASSERT_EQ(Sh("mkdir -p " + Q(pkgs) + " " + Q(id_dir + "/0.9/files")).status, 0);
  AppFields spec;
  spec.id = kAppID;
  spec.name = "probe";
  spec.version = "2.0";
  spec.base = "busybox";
  spec.command = "/app/bin/probe";
  ASSERT_TRUE(MakePackage(pkgs + "/probe2.zol", AppManifestJSON(spec), {{"bin/probe", "#!/bin/sh\n"}}));
  // The upgrade to 2.0 and the uninstall both succeed while the run holds 1.0, and the application
  // must still be alive with unchanged files afterwards.
  RunResult r = Script(StartWaiting() +
                           "\"$ZOL\" upgrade \"$PKGS/probe2.zol\" >/dev/null 2>\"$OUT.u\"; echo \"rc=$?\"\n"
                           "\"$ZOL\" uninstall com.calderim.probe >/dev/null 2>\"$OUT.n\"; echo \"rc=$?\"\n"
                           "kill -0 $A && echo alive\n"
                           "cmp \"$FILES/bin/probe\" \"$PROBE\" && echo intact\n"
                           "kill -TERM $Z; wait $Z\n",
                       {{"PKGS", pkgs}, {"PROBE", ZOL_PROBE}});
  const std::string z = Vars(r.out)["Z"];
  ASSERT_FALSE(z.empty()) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("rc=0\nrc=0\nalive\nintact\n")) << r.out << Slurp(sb_.root + "/out.u");
  const std::string err = Slurp(sb_.root + "/out.n");
  // The uninstall keeps the held 1.0 install, warns that a run is using it, and removes the
  // unrecorded 0.9.
  EXPECT_THAT(err, HasSubstr("keep " + install_ + ": com.calderim.probe 1.0 is in use by a running application (pid " +
                             z + ": "))
      << err;
  EXPECT_THAT(err, HasSubstr("Removed unrecorded install " + id_dir + "/0.9\n")) << err;
  // Only 1.0 remains in the id's directory.
  EXPECT_EQ(Sh("ls -A " + Q(id_dir)).out, "1.0\n");
}

// A record whose tree is gone (an uninstall killed after setting the tree
// aside) is named as such, with the command that finishes the removal.
TEST_F(RunTest, RecordOverAMissingTreeNamesTheRemedy) {
  // The tree is set aside under a .removing- name while the record still points at the old path.
  ASSERT_EQ(::rename(install_.c_str(), (install_ + ".removing-abcdef").c_str()), 0);
  const std::string why = std::string("app ") + kAppID + " is recorded at " + install_ +
                          ", but that directory is gone (an uninstall may have been interrupted)\n"
                          "  Tip: finish the removal with: zol-cli uninstall " + kAppID + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string prefix;
  };
  // Both run modes and info give the same explanation, each after its own prefix.
  for (const Case& c : {Case{{"run", kAppID}, "[FATAL] failed to create runtime: "},
                        Case{{"run", "--no-sandbox", kAppID}, "[FATAL] failed to create runtime: "},
                        Case{{"info", kAppID}, "[FATAL] info failed: "}}) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.prefix + why)) << r.err;
  }
  // The named remedy works: the uninstall succeeds, removes the set-aside tree and drops the
  // record, so info then says the app is not installed.
  RunResult r = Run({"uninstall", kAppID});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(PathExists(install_ + ".removing-abcdef"));
  EXPECT_EQ(Run({"info", kAppID}).err, std::string("[FATAL] info failed: app ") + kAppID + " not installed\n");
}

}  // namespace
}  // namespace e2e
