// The application's process in the sandbox: the steps between the start
// and the exec that place it, in order, and the report of the step that
// failed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/util/error.h"

namespace runtime {

struct SandboxChildPlan {
  std::string program;  // resolved inside `root`
  std::vector<std::string> args;  // after argv[0], which is `program`
  std::vector<std::string> env;   // the whole environment
  std::string root;               // chroot target; the working directory is its "/"
  // Membership files the child writes itself into before anything else, so
  // that the program runs inside its groups from its first instruction. A
  // failed file with `stop` set ends the joining.
  struct Join {
    std::string path;
    bool stop = false;
    // Writes "0", the writing thread itself (a v1 "tasks" file), instead of
    // the child's pid (a "cgroup.procs" file). The child has a single
    // thread, so either moves the whole process.
    bool own_thread = false;
  };
  std::vector<Join> joins;
  bool no_new_privs = true;
  // Not 0: the process group that hands the terminal on standard input
  // over. The application's group takes it when that group holds it as the
  // application starts (a run started in the background leaves it alone).
  pid_t terminal_from = 0;
};

struct SandboxChild {
  pid_t pid = 0;
  // One result per join tried, in order (ok or the failure).
  std::vector<util::Error> joins;
  // Steps that failed without stopping the start (the terminal, no new
  // privileges), as warning texts.
  std::vector<std::string> warnings;
};

// Starts the application. An error names the step that failed before the
// exec ("chroot ROOT: ...", "chdir /: ...", "new process group: ...",
// "fork/exec PROGRAM: ..."); the child is then collected.
util::Result<SandboxChild> StartSandboxChild(const SandboxChildPlan& plan);

// Whether standard input is this process's controlling terminal, on which
// its shell's job control moves it between foreground and background.
bool OnControllingTerminal();
// Hands the terminal on standard input from process group `from` to group
// `to`, only while `from` holds it: a group that does not hold the terminal
// has nothing to give, and taking it from whoever holds it (the shell, while
// zol-cli's job is in the background) would leave that one without it.
// Whether `to` holds it afterwards.
bool PassTerminal(pid_t from, pid_t to);

}  // namespace runtime
