// A sandboxed run under a terminal behaves as a job of the user's shell: the
// application holds the terminal while zol-cli's job is in the foreground,
// stops and continues with the job, and the shell keeps its terminal
// whatever the job went through.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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

// Under a pseudo-terminal the application's group holds the terminal for the
// run, so a program that reads it gets its input; afterwards the caller's
// group has it again. TERM passes; nothing else of the caller's environment.
TEST_F(RunTest, AnApplicationThatReadsItsTerminal) {
  ZOL_REQUIRE_TOOL("script");
  WriteManifest("/bin/sh");
  RunResult r = Script(
      "printf 'hello\\n' > \"$OUT.in\"\n"
      "timeout -s KILL 20 script -qec 'TERM=xterm-zol CALLER_ONLY=1 \"$ZOL\" run com.calderim.probe -c "
      "\"read x; echo got \\$x; /app/bin/probe env\"; echo rc=$?; "
      "set -- $(cat /proc/$$/stat); echo fg=$8 pgrp=$5' /dev/null < \"$OUT.in\"\n"
      "echo script=$?\n");
  ExpectOutHas(r, {"got hello", "rc=0", "TERM=xterm-zol"});
  EXPECT_THAT(r.out, Not(HasSubstr("CALLER_ONLY"))) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("HOME="))) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("fg=([0-9]+) pgrp=([0-9]+)"))) << r.out;
  EXPECT_EQ(m[1], m[2]) << "the terminal went back to the caller's group";
}

// Ctrl-Z stops the application, which holds the terminal: zol-cli stops with
// it, as a shell's job does, and once continued gives the terminal back and
// continues the application, instead of waiting for ever on a stopped one.
TEST_F(RunTest, AStoppedApplicationStopsTheRunUntilItIsContinued) {
  ZOL_REQUIRE_TOOL("script");
  WriteManifest("/bin/sh");
  RunResult r = Script(
      "rm -f \"$OUT.pid\"\n"
      "timeout -s KILL 20 script -qec '\"$ZOL\" run com.calderim.probe -c \"kill -TSTP \\$\\$; echo resumed\" "
      "< /dev/tty & echo $! > \"$OUT.pid\"; wait $!; echo rc=$?' /dev/null > \"$OUT.s\" 2>&1 &\n"
      "S=$!\n"
      "i=0; while [ $i -lt 500 ]; do\n"
      "  P=$(cat \"$OUT.pid\" 2>/dev/null)\n"
      "  [ -n \"$P\" ] && grep -q '^State:.*T' /proc/$P/status 2>/dev/null && echo zol-stopped && break\n"
      "  i=$((i+1)); sleep 0.02\n"
      "done\n"
      "kill -CONT $P\n"
      "wait $S; cat \"$OUT.s\"\n");
  ExpectOutHas(r, {"zol-stopped", "resumed", "rc=0"});
}

// One field of /proc/PID/stat counted as proc(5) does (3 the state, 5 the
// process group, 8 the terminal's foreground group); empty once it is gone.
std::string StatField(const std::string& pid, int n) {
  const std::string stat = Slurp("/proc/" + pid + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= n && rest >> field; ++i) {
  }
  return field;
}

bool Stopped(const std::string& pid) { return StatField(pid, 3) == "T"; }
// Gone from /proc, or a zombie waiting for init.
bool Gone(const std::string& pid) {
  const std::string s = StatField(pid, 3);
  return s.empty() || s == "Z";
}
bool Running(const std::string& pid) {
  const std::string s = StatField(pid, 3);
  return !s.empty() && s != "T" && s != "Z";
}
// The process's group is the terminal's foreground group.
bool HoldsTheTerminal(const std::string& pid) {
  const std::string pgrp = StatField(pid, 5);
  return !pgrp.empty() && StatField(pid, 8) == pgrp;
}

// An interactive bash on a pseudo-terminal (script), inside the run's
// stand-ins, typed into as a user would; the terminal's output collects in
// a file. Every step waits on a condition, with a bound.
class TerminalSession {
 public:
  // `run` runs a script with the stand-ins (RunTest::Script); `out` is its
  // $OUT.
  TerminalSession(std::function<RunResult(const std::string&)> run, std::string out) : out_(std::move(out)) {
    // A shell that died closes the other end: a failed write says so.
    ::signal(SIGPIPE, SIG_IGN);
    ::unlink((out_ + ".keys").c_str());
    EXPECT_EQ(::mkfifo((out_ + ".keys").c_str(), 0600), 0);
    shell_ = std::thread([this, run] {
      result_ = run(
          "TERM=dumb HISTFILE= timeout -s KILL 120 script -qfec 'bash --norc --noprofile -i' /dev/null "
          "< \"$OUT.keys\" > \"$OUT.tty\" 2>&1 &\n"
          "echo $! > \"$OUT.script\"; wait $!; echo script=$?\n");
    });
    for (int i = 0; i < 2000 && keys_ < 0; ++i) {
      keys_ = ::open((out_ + ".keys").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (keys_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(keys_, 0) << "the terminal never started";
    if (keys_ >= 0) ::fcntl(keys_, F_SETFL, 0);
    Type("echo $$ > \"$OUT.bash\"\n");
    EXPECT_TRUE(WaitFor([&] { return !(bash_ = Slurp(out_ + ".bash")).empty() && Running(Trim(bash_)); },
                        "the shell started"));
    bash_ = Trim(bash_);
  }

  // Whatever is left running goes, so that a failed case leaves nothing.
  ~TerminalSession() {
    if (keys_ >= 0) {
      ssize_t ignored = ::write(keys_, "exit\n", 5);
      (void)ignored;
      ::close(keys_);
    }
    const std::string script = Trim(Slurp(out_ + ".script"));
    if (!WaitFor([&] { return script.empty() || !Running(script); }, "") && !script.empty()) {
      ::kill(std::stoi(script), SIGKILL);
    }
    for (const std::string& pid : leftovers_) {
      if (pid.empty() || Gone(pid)) continue;
      ::kill(std::stoi(pid), SIGKILL);
      WaitFor([&] { return Gone(pid); }, "");
      // A zol-cli killed here could not remove its groups.
      for (const char* c : {"pids", "memory", "cpu"}) ::rmdir(("/sys/fs/cgroup/" + std::string(c) + "/zol-" + pid).c_str());
    }
    shell_.join();
  }

  void Type(const std::string& keys) {
    if (keys_ >= 0) {
      EXPECT_EQ(::write(keys_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
  }

  // Waits up to 20 seconds for cond; a failure names `what` and shows the
  // terminal.
  bool WaitFor(const std::function<bool()>& cond, const std::string& what) {
    for (int i = 0; i < 2000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!what.empty()) ADD_FAILURE() << "timed out waiting until " << what << "\n" << Screen();
    return false;
  }

  // The shell still reads its terminal and holds it: it answers a command.
  void ExpectShellAlive() {
    Type("set -- $(cat /proc/$$/stat); echo \"alive-$((6*7)) fg=$8 pgrp=$5\"\n");
    std::smatch m;
    const std::regex re("alive-42 fg=([0-9]+) pgrp=([0-9]+)");
    std::string screen;
    ASSERT_TRUE(WaitFor([&] { return std::regex_search(screen = Screen(), m, re); }, "the shell answers"));
    EXPECT_EQ(m[1], m[2]) << "the shell's group holds its terminal\n" << screen;
  }

  // Processes a failed case kills at the end.
  void KillAtEnd(const std::string& pid) { leftovers_.push_back(pid); }

  std::string Screen() const { return Slurp(out_ + ".tty"); }
  const std::string& bash() const { return bash_; }

 private:
  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  std::string out_;
  std::thread shell_;
  RunResult result_;
  int keys_ = -1;
  std::string bash_;
  std::vector<std::string> leftovers_;
};

// What a user does with a run in an interactive shell, and what the shell
// must still do afterwards: answer, from the foreground of its terminal.
TEST_F(RunTest, AJobOfAnInteractiveShell) {
  ZOL_REQUIRE_TOOL("script");
  ZOL_REQUIRE_TOOL("bash");
  WriteManifest("/bin/sh");
  // The application writes its pid and zol-cli's, then waits for the test's
  // go (when it has one) before it reads or ends. It reads with head, which
  // reads at once; a shell's read would wait in poll, unstopped, for input.
  const std::string wait_go = "while [ ! -f /app/go ]; do sleep 0.02; done; ";
  struct Case {
    const char* name;
    std::string script;  // the application's
    bool background;     // started with "&"
    // After the start, with the session, zol-cli's pid and the
    // application's.
    std::function<void(TerminalSession&, const std::string&, const std::string&)> steps;
    std::string shown;  // what the application printed, when it must have
  };
  auto stop_with_ctrl_z = [](TerminalSession& t, const std::string& z, const std::string& a) {
    ASSERT_TRUE(t.WaitFor([&] { return HoldsTheTerminal(a); }, "the application holds the terminal"));
    t.Type("\x1a");
    ASSERT_TRUE(t.WaitFor([&] { return Stopped(z) && HoldsTheTerminal(t.bash()); },
                          "zol-cli is stopped and the shell holds the terminal"));
  };
  const Case cases[] = {
      {"Ctrl-Z, then bg", wait_go + "echo finished", false,
       [&](TerminalSession& t, const std::string& z, const std::string& a) {
         stop_with_ctrl_z(t, z, a);
         t.Type("bg\n");
         ASSERT_TRUE(t.WaitFor([&] { return Running(z) && Running(a); }, "the job runs in the background"));
         Spit(files_ + "/go", "");
       },
       "finished"},
      {"Ctrl-Z, then kill %1", wait_go + "echo finished", false,
       [&](TerminalSession& t, const std::string& z, const std::string& a) {
         stop_with_ctrl_z(t, z, a);
         t.Type("kill %1\n");
       },
       ""},
      // The shell's fg of a running job hands its group the terminal and
      // continues nothing: the application learns of it when it reads.
      {"& and fg before it reads", wait_go + "echo got=$(head -n 1)", true,
       [&](TerminalSession& t, const std::string& z, const std::string& a) {
         t.Type("fg\n");
         ASSERT_TRUE(t.WaitFor([&] { return HoldsTheTerminal(z); }, "zol-cli's job is in the foreground"));
         Spit(files_ + "/go", "");
         ASSERT_TRUE(t.WaitFor([&] { return HoldsTheTerminal(a) && Running(a); },
                               "the application holds the terminal and runs"));
         t.Type("typed\n");
       },
       "got=typed"},
      {"& stopped by its read, then fg", "echo got=$(head -n 1)", true,
       [&](TerminalSession& t, const std::string&, const std::string& a) {
         ASSERT_TRUE(t.WaitFor([&] { return Stopped(a); }, "the read stops the application"));
         t.Type("fg\n");
         ASSERT_TRUE(t.WaitFor([&] { return HoldsTheTerminal(a) && !Stopped(a); },
                               "the application holds the terminal and runs"));
         t.Type("typed\n");
       },
       "got=typed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((files_ + "/go").c_str());
    ::unlink((files_ + "/ids").c_str());
    TerminalSession t([&](const std::string& body) { return Script(body); }, sb_.root + "/out");
    t.Type("\"$ZOL\" run com.calderim.probe -c 'echo $PPID $$ > /app/ids; " + c.script + "'" +
           (c.background ? " &" : "") + "\n");
    std::string z, a;
    ASSERT_TRUE(t.WaitFor(
        [&] {
          std::istringstream ids(Slurp(files_ + "/ids"));
          return static_cast<bool>(ids >> z >> a);
        },
        "the application started"));
    t.KillAtEnd(a);
    t.KillAtEnd(z);
    c.steps(t, z, a);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(t.WaitFor([&] { return Gone(z) && Gone(a); }, "the run ended"));
    t.ExpectShellAlive();
    if (!c.shown.empty()) {
      EXPECT_THAT(t.Screen(), HasSubstr(c.shown));
    }
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace e2e
