// The fixture of the "run" end-to-end tests: a base layer made from
// busybox-static and the static probe program laid out as an installed
// application, run through the real binary with the harness's stand-ins.
#pragma once

#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "internal/testing/require.h"

namespace e2e {

inline constexpr const char* kAppID = "com.calderim.probe";

// A process that has ended: gone from /proc, or a zombie waiting for init.
inline bool ProcessGone(const std::string& pid) {
  for (int i = 0; i < 300; ++i) {
    std::string stat = Slurp("/proc/" + pid + "/stat");
    if (stat.empty() || stat.find(") Z ") != std::string::npos) return true;
    ::usleep(10000);
  }
  return false;
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZOL_REQUIRE(::geteuid() == 0, "the sandbox needs root");
    install_ = sb_.app_dir + "/" + kAppID + "/1.0";
    files_ = install_ + "/files";
    rootfs_ = sb_.runtime_dir + "/busybox-x86_64/rootfs";
    ASSERT_TRUE(MakeBusyboxRootfs(rootfs_));
    Spit(rootfs_ + "/etc/motd", "from the base\n");
    ASSERT_EQ(Sh("mkdir -p '" + files_ + "/bin' '" + rootfs_ + "/var' '" + DirName(sb_.db_file) + "' && cp '" +
                 std::string(ZOL_PROBE) + "' '" + files_ + "/bin/probe'")
                  .status,
              0);
    WriteManifest("/app/bin/probe");
    WriteDB();
  }

  void WriteDB() {
    Spit(sb_.db_file, std::string("[\n  {\n    \"id\": \"") + kAppID +
                               "\",\n    \"name\": \"probe\",\n    \"version\": \"1.0\",\n    \"arch\": \"x86_64\",\n"
                               "    \"base\": \"busybox\",\n    \"kind\": \"cli\",\n    \"install_path\": \"" +
                               install_ + "\",\n    \"status\": \"installed\",\n"
                                          "    \"installed_at\": \"2026-01-02T03:04:05Z\"\n  }\n]",
              0640);
  }

  static std::string DirName(const std::string& p) { return p.substr(0, p.rfind('/')); }

  void WriteManifest(const std::string& command, const std::string& args_json = "[]",
                     const std::string& pythonpath = "") {
    Spit(install_ + "/manifest.json",
              std::string("{\"id\":\"") + kAppID +
                  "\",\"name\":\"probe\",\"version\":\"1.0\",\"arch\":\"x86_64\",\"base\":\"busybox\","
                  "\"kind\":\"cli\",\"entry\":{\"command\":\"" +
                  command + "\",\"args\":" + args_json +
                  "},\"runtime\":{\"distro\":\"calderim\",\"version\":\"busybox\",\"env\":{"
                  "\"PATH\":\"/app/bin:/usr/bin:/bin\",\"LD_LIBRARY_PATH\":\"/app/lib\",\"HOME\":\"/nowhere\"" +
                  (pythonpath.empty() ? "" : ",\"PYTHONPATH\":\"" + pythonpath + "\"") + "}}}");
  }

  RunResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    return ZolWithStandIns(sb_, args, {.run_on_tmpfs = false, .env = extra});
  }

  // A shell script with $ZOL, $FILES, $ROOTFS and $OUT set, for runs that are
  // observed from outside while the application waits.
  RunResult Script(const std::string& script, const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = extra;
    env["FILES"] = files_;
    env["ROOTFS"] = rootfs_;
    env["OUT"] = sb_.root + "/out";
    return ShWithStandIns(sb_, script, {.run_on_tmpfs = false, .env = env});
  }

  // Starts "run ... wait" in the background and waits until the application
  // is up; then $Z is zol-cli's pid, $A the application's, $G the grandchild's.
  static std::string StartWaiting(const std::string& run_flags = "") {
    return "rm -f \"$FILES/ready\" \"$FILES/mark\" \"$FILES/gpid\"\n"
           "\"$ZOL\" run " + run_flags + " com.calderim.probe wait /app/ready /app/mark /app/gpid >\"$OUT\" 2>&1 &\n"
           "Z=$!\n"
           "i=0; while [ ! -f \"$FILES/ready\" ]; do\n"
           "  i=$((i+1)); if [ $i -gt 1000 ] || ! kill -0 $Z 2>/dev/null; then cat \"$OUT\"; exit 9; fi; sleep 0.01\n"
           "done\n"
           "A=$(cat \"$FILES/ready\"); G=$(cat \"$FILES/gpid\")\n"
           "echo \"Z=$Z A=$A G=$G\"\n";
  }

  // Each of `parts` is in what the run's script wrote; a failure shows all of it.
  static void ExpectOutHas(const RunResult& r, const std::vector<std::string>& parts) {
    for (const std::string& part : parts) EXPECT_THAT(r.out, ::testing::HasSubstr(part)) << r.out;
  }

  static std::map<std::string, std::string> Vars(const std::string& out) {
    std::map<std::string, std::string> vars;
    std::smatch m;
    std::regex re("([A-Z])=([0-9]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it) {
      vars[(*it)[1]] = (*it)[2];
    }
    return vars;
  }

  // The audit records of the runs so far, as "EVENT" or "EVENT exit=N", and
  // the pid that their runtime id names.
  std::vector<std::string> AuditEvents(std::string* pid = nullptr) {
    std::vector<std::string> out;
    std::regex event("\"event\":\"([A-Z_]+)\"");
    std::regex code("\"exit_code\":(-?[0-9]+)");
    std::regex rid(std::string("\"runtime_id\":\"") + kAppID + "-([0-9]+)\"");
    for (const std::string& line : Lines(Slurp(sb_.audit_dir + "/audit.log"))) {
      std::smatch m;
      if (!std::regex_search(line, m, event)) continue;
      std::string e = m[1];
      if (std::regex_search(line, m, code)) e += " exit=" + m[1].str();
      if (pid != nullptr && std::regex_search(line, m, rid)) *pid = m[1];
      out.push_back(e);
    }
    return out;
  }

  void ExpectNothingLeft(const std::string& pid) const {
    EXPECT_FALSE(PathExists("/run/zol-" + pid));
    EXPECT_FALSE(PathExists(sb_.root + "/standin/run/zol-" + pid));
    for (const char* c : {"pids", "memory", "cpu"}) {
      EXPECT_FALSE(PathExists(std::string("/sys/fs/cgroup/") + c + "/zol-" + pid)) << c;
    }
  }

  Sandbox sb_;
  std::string install_, files_, rootfs_;
};

}  // namespace e2e
