// What a run whose zol-cli was killed outright leaves: its application runs
// on in the run's groups and root, so its trees stay in use; once it has
// ended, the next run or uninstall removes the run directory (with its
// copies of the host's shadow files) and the groups, and never those of a
// run that is still going.
#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/harness.h"
#include "tests/run_fixture.h"
#include "internal/testing/require.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Shell functions for the scripts below: `wait_for COND` evaluates COND
// until it holds (20 s at most); `gone PID` holds once the process has ended;
// `leftovers N` lists what the run of zol-cli N has in /run and in the
// control-group hierarchies.
constexpr const char* kHelpers =
    "wait_for() { i=0; while ! eval \"$1\"; do i=$((i+1)); "
    "if [ $i -gt 2000 ]; then echo \"timed out: $1\"; return 1; fi; sleep 0.01; done; }\n"
    "gone() { ! [ -e /proc/$1 ] || grep -q '^State:.*Z' /proc/$1/status; }\n"
    "leftovers() { ls -d /run/zol-$1 /run/zol-$1-* /sys/fs/cgroup/*/zol-$1 /sys/fs/cgroup/*/zol-$1-* 2>/dev/null; }\n"
    // A run whose application writes its pid to /app/ids$1 and then waits
    // until the test writes into the FIFO /app/go$1 (no process of its own,
    // so the pid it wrote is the only one in its groups).
    "start() { rm -f \"$FILES/ids$1\" \"$FILES/go$1\"; mkfifo \"$FILES/go$1\"\n"
    "  \"$ZOL\" run com.calderim.probe -c \"echo \\$\\$ > /app/ids$1; read x < /app/go$1\" > \"$OUT.$1\" 2>&1 &\n"
    "  wait_for \"[ -s \\\"\\$FILES/ids$1\\\" ]\"; }\n"
    "release() { timeout 20 sh -c 'echo > \"$1\"' _ \"$FILES/go$1\"; }\n";

class LeftoversTest : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // With a layer of its own the run has a run directory: an overlay whose
    // upper layer receives the copies of the host's shadow files.
    ASSERT_EQ(Sh("mkdir -p '" + files_ + "/rootfs-overlay/etc'").status, 0);
    Spit(files_ + "/rootfs-overlay/etc/motd", "from the app\n");
    WriteManifest("/bin/sh");
  }

  // Ends what a failed script left running and removes the groups of the
  // zol-cli processes it names, so that nothing outlives the test.
  void TearDown() override {
    for (const auto& [name, pid] : vars_) {
      // Only a process of this test: the number may name another by now.
      const std::string cmdline = Slurp("/proc/" + pid + "/cmdline");
      if (cmdline.find(ZolBin()) != std::string::npos || cmdline.find("/app/go") != std::string::npos) {
        ::kill(std::stoi(pid), SIGKILL);
        ProcessGone(pid);
      }
      for (const char* c : {"pids", "memory", "cpu"}) ::rmdir(("/sys/fs/cgroup/" + std::string(c) + "/zol-" + pid).c_str());
    }
  }

  RunResult Scenario(const std::string& script) {
    RunResult r = Script(std::string(kHelpers) + script);
    vars_ = Vars(r.out);
    return r;
  }

  std::map<std::string, std::string> vars_;
};

TEST_F(LeftoversTest, AKilledRunIsInUseUntilItsApplicationEndsAndIsRemovedAfter) {
  RunResult r = Scenario(
      "start K; K=$!; A=$(cat \"$FILES/idsK\")\n"
      "kill -KILL $K; wait $K\n"
      "echo \"K=$K A=$A\"\n"
      "echo left:; leftovers $K\n"
      "[ -f /run/zol-$K/upper/etc/shadow ] && echo shadow-copy-left\n"
      "\"$ZOL\" uninstall base.busybox-x86_64 2>&1; echo rc=$?\n"
      "\"$ZOL\" uninstall com.calderim.probe 2>&1; echo rc=$?\n"
      // A run while the application goes on leaves its directory and groups.
      "\"$ZOL\" run com.calderim.probe -c true; echo rc=$?\n"
      "echo during:; leftovers $K\n"
      "release K; wait_for \"gone $A\"\n"
      "\"$ZOL\" run com.calderim.probe -c true; echo rc=$?\n"
      "echo after:; leftovers $K; ls /run | grep zol-\n");
  const std::string k = vars_["K"], a = vars_["A"];
  ASSERT_FALSE(k.empty()) << r.out << r.err;
  const std::vector<std::string> groups = {"/sys/fs/cgroup/cpu/zol-" + k, "/sys/fs/cgroup/memory/zol-" + k,
                                           "/sys/fs/cgroup/pids/zol-" + k};
  std::string held = "/run/zol-" + k + "\n";
  for (const std::string& g : groups) held += g + "\n";
  ExpectOutHas(r, {"left:\n" + held, "shadow-copy-left\n", "during:\n" + held});
  const std::string in_use = " is in use by a running application (pid " + a + ": /bin/sh -c echo $$ > /app/idsK; "
                             "read x < /app/goK)\n  Tip: end that run, then run this command again\n";
  ExpectOutHas(r, {"[FATAL] uninstall failed: base layer busybox-x86_64" + in_use + "rc=1\n",
                   "[FATAL] uninstall failed: com.calderim.probe 1.0" + in_use + "rc=1\n"});
  EXPECT_THAT(r.out, HasSubstr("rc=0\nduring:")) << r.out;
  // Once the application has ended the next run takes it all away.
  EXPECT_THAT(r.out, ::testing::EndsWith("rc=0\nafter:\n")) << r.out;
  EXPECT_TRUE(PathExists(rootfs_ + "/bin/busybox"));
  EXPECT_TRUE(PathExists(files_ + "/bin/probe"));
}

// Two runs at once while a killed one's application goes on: each run
// sweeps when it starts, and leaves a live run alone. An uninstall sweeps
// too, whatever it then finds to remove.
TEST_F(LeftoversTest, ASweepLeavesLiveRunsAlone) {
  RunResult r = Scenario(
      "start L; L=$!\n"
      "start K; K=$!; A=$(cat \"$FILES/idsK\")\n"
      "kill -KILL $K; wait $K; release K; wait_for \"gone $A\"\n"
      "echo \"L=$L K=$K A=$A\"\n"
      "\"$ZOL\" uninstall com.calderim.nothing > /dev/null 2>&1\n"
      "echo killed:; leftovers $K\n"
      "start M; M=$!; m_app=$(cat \"$FILES/idsM\"); kill -KILL $M; wait $M; kill -KILL $m_app; "
      "wait_for \"gone $m_app\"\n"
      "echo M=$M\n"
      "\"$ZOL\" run com.calderim.probe -c true; echo rc=$?\n"
      "echo killed:; leftovers $M\n"
      "echo live:; leftovers $L\n"
      "release L; wait $L; echo rc_l=$?; cat \"$OUT.L\"\n"
      "echo ended:; leftovers $L\n");
  const std::string l = vars_["L"];
  ASSERT_FALSE(l.empty()) << r.out << r.err;
  std::string live = "/run/zol-" + l + "\n";
  for (const char* c : {"cpu", "memory", "pids"}) live += "/sys/fs/cgroup/" + std::string(c) + "/zol-" + l + "\n";
  ExpectOutHas(r, {"killed:\n", "rc=0\nkilled:\nlive:\n" + live + "rc_l=0\n", "ended:\n"});
  EXPECT_THAT(r.out, HasSubstr("killed:\nM=")) << "the uninstall swept the killed run\n" << r.out;
  EXPECT_THAT(r.out, ::testing::EndsWith("ended:\n")) << r.out;
}

}  // namespace
}  // namespace e2e
