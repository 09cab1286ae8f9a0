#include "internal/runtime/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "internal/runtime/cgroups.h"
#include "internal/runtime/kill_tree.h"
#include "internal/runtime/mounts.h"
#include "internal/runtime/overlay.h"
#include "internal/runtime/sandbox_child.h"
#include "internal/util/beneath.h"
#include "internal/util/command_policy.h"
#include "internal/util/files.h"
#include "internal/util/fd.h"
#include "internal/util/log.h"
#include "internal/util/paths.h"
#include "internal/util/strings.h"

namespace runtime {

namespace {

constexpr int kTrappedSignals[] = {SIGTERM, SIGINT, SIGHUP};
static_assert(std::size(kTrappedSignals) == 3, "SignalTrap keeps one old action per trapped signal");
constexpr int kJobSignals[] = {SIGCHLD, SIGCONT};
static_assert(std::size(kJobSignals) == 2, "JobSignals keeps one old action per watched signal");

// The handler's only resource: the write end of the self-pipe.
std::atomic<int> g_signal_pipe{-1};

void OnSignal(int sig) {
  int saved = errno;
  int fd = g_signal_pipe.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t ignored = ::write(fd, &b, 1);
    (void)ignored;
  }
  errno = saved;
}


// The started application as the run's thread sees it. The thread alone
// signals and collects it, so no pid is signalled after the wait has handed
// it back to the kernel for reuse.
struct Child {
  pid_t pid = 0;
  bool collected = false;
  const CgroupManager* cgroup = nullptr;
  // It joined every group of the run before its exec, so everything it
  // started was in them too.
  bool in_all_groups = false;

  // No process of the application can be left once the teardown has
  // removed groups that it joined all of: the kernel removes only an empty
  // group.
  bool Gone() const { return in_all_groups && cgroup != nullptr && cgroup->removed(); }

  // Kills the application and everything it started.
  void Kill() const {
    if (pid <= 0) return;
    if (collected) {
      // The pid may belong to another process by now, and the application's
      // remaining processes are no longer its descendants: the group only.
      if (cgroup != nullptr) cgroup->KillGroup();
      return;
    }
    // The group may not hold the child (a failed add) or may not exist, so
    // the tree below the still uncollected pid goes too.
    bool group_killed = cgroup != nullptr && cgroup->KillGroup(/*tree_follows=*/true);
    KillTree(pid, "/proc", /*warn_gone=*/!group_killed);
  }
};

// Actions registered while the run is set up, run in reverse order however
// the run ends.
class Teardown {
 public:
  void Register(std::function<void()> action) { actions_.push_back(std::move(action)); }
  // Runs while an exception unwinds too; one action that throws must not
  // end the process with the rest undone.
  ~Teardown() {
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) {
      try {
        (*it)();
      } catch (const std::exception& e) {
        util::Warn("sandbox teardown: %s", e.what());
      } catch (...) {
        util::Warn("sandbox teardown: unknown exception");
      }
    }
  }

 private:
  std::vector<std::function<void()>> actions_;
};

// ---- The executor's steps, in the order RunPlan takes them. Each that
// leaves something behind registers its undoing before the next step.

// A mount namespace of this thread's own, private before the first mount,
// so that nothing the run mounts is ever seen in the host's, not even when
// the host's "/" is a shared mount.
util::Error EnterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return util::Error::Sys("unshare mount namespace", errno);
  ZOL_TRY(MakeRootPrivate(), "setup mount ns");
  return {};
}

// The application's layer over the base layer, in a run directory of this
// run's own, whose writes (the host's shadow files among them) leave with
// it. Returns the root: the overlay's merged directory.
util::Result<std::string> MountOverlay(const SandboxPlan& plan, std::optional<OverlayMount>* overlay,
                                       Teardown* teardown) {
  overlay->emplace(plan.overlay->app_layer, plan.base_rootfs, plan.overlay->run_dir);
  if (auto err = (*overlay)->Prepare(); !err.ok()) return err.Wrap("overlay prepare");
  if (auto err = (*overlay)->Mount(); !err.ok()) {
    if (auto rm = util::RemoveAll((*overlay)->run_dir()); !rm.ok()) {
      util::Warn("cleanup runDir after overlay mount failure: %v", rm);
    }
    return err.Wrap("overlay mount");
  }
  teardown->Register([overlay] {
    // What stays holds the run's writes and the copy of the host's shadow
    // files: the administrator has to know where.
    if (auto err = (*overlay)->Cleanup(); !err.ok()) {
      util::Warn("run directory %s left behind: %v", (*overlay)->run_dir(), err);
    }
  });
  return (*overlay)->merged_dir();
}

// The application's installed files at /app, writable. Bound before the
// plan's mount points are made: a layer's link that leads one of them into
// /app then meets a mount and is refused, instead of placing directories or
// mounts among the installed files. The mount point is found inside the
// root as the sandbox will see it, never through a link leading out.
// Detached at the end while `seen()` says a process other than this thread
// may still have the run's namespace, and so /app; otherwise the namespace,
// with the bind, ends with this thread, and the detach would only cost a
// wait for the kernel's grace period.
util::Error BindAppFiles(const std::string& app_files, const std::string& root, Teardown* teardown,
                         std::function<bool()> seen) {
  auto dir = util::Root::Open(root, util::Root::Scope::kInRoot);
  if (!dir.ok()) return dir.error().Wrap("mkdir /app mount point");
  const char* rel = kAppPath + 1;  // below the root: without the leading "/"
  if (auto err = dir->MkdirAll(rel, 0755); !err.ok()) return err.Wrap("mkdir /app mount point");
  auto target = OpenMountTarget(*dir, rel);
  if (!target.ok()) return target.error().Wrap("bind-mount app/files");
  if (::mount(app_files.c_str(), FdPath(target->get()).c_str(), "", MS_BIND | MS_REC, "") != 0) {
    return util::Error::Sys("bind-mount app/files", errno);
  }
  std::string app_mount = util::JoinPath(root, kAppPath);
  teardown->Register([app_mount, seen = std::move(seen)] {
    if (!seen()) return;
    if (::umount2(app_mount.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0 && errno != EINVAL) {
      util::Warn("failed to unmount %s: %s", app_mount, util::ErrnoText(errno));
    }
  });
  return {};
}

// The root's file systems for the root the run got: mount points and
// copies made, then the mounts, /dev filled. Left to the namespace: they
// end with it, and with an overlay its teardown detaches them.
util::Error MountFileSystems(const MountPlan& planned, const std::string& root) {
  std::optional<MountPlan> moved;
  if (util::CleanPath(root) != planned.root) moved = RerootMountPlan(planned, root);
  const MountPlan& plan = moved ? *moved : planned;
  ZOL_TRY(PrepareRoot(plan), "build mount plan");
  ZOL_TRY(SetupMountNamespace(plan), "setup mount ns");
  return {};
}

// The run's control group under the first free name from the planned one.
// Its limits are best effort: nothing here stops the run.
void MakeControlGroup(const SandboxPlan::Group& group, std::optional<CgroupManager>* cgroup, Teardown* teardown) {
  cgroup->emplace(group.name, group.mem_limit_mb, group.cpu_weight, group.hierarchy_root);
  (*cgroup)->Setup();
  teardown->Register([cgroup] { (*cgroup)->Cleanup(); });
}

// Starts the application in the sandbox root, already a member of its
// control groups when its first instruction runs. A signal that came while
// the run was set up ends the run here instead.
util::Error StartInGroups(SandboxChildPlan plan, const CgroupManager& cgroup, SignalTrap& trap, Child* child) {
  if (int sig = trap.Take().terminate; sig != 0) {
    return util::Error::Msg("interrupted by signal: " + util::SignalText(sig));
  }
  const std::vector<CgroupManager::ProcsFile> files = cgroup.ProcsFiles();
  for (const CgroupManager::ProcsFile& f : files) plan.joins.push_back({f.path, f.stop, f.own_thread});
  ZOL_ASSIGN_OR_RETURN(SandboxChild started, StartSandboxChild(plan));
  child->pid = started.pid;
  child->in_all_groups = !files.empty() && started.joins.size() == files.size() &&
                         std::all_of(started.joins.begin(), started.joins.end(),
                                     [](const util::Error& e) { return e.ok(); });
  if (auto err = CgroupManager::AddResult(files, started.joins); !err.ok()) {
    util::Warn("cgroup add PID failed: %v", err);
  }
  for (const std::string& w : started.warnings) util::Warn("%s", w);
  return {};
}

// A stop of the application (Ctrl-Z, or a read of the terminal from the
// background) is passed on as a shell expects of its job: zol-cli stops too,
// so that the shell sees its job stopped and takes the terminal back; the
// application's group first gives the terminal back to zol-cli's when it
// holds it. Without this the shell would wait for ever on a zol-cli that
// waits on a stopped program. Returns once zol-cli is continued.
void PassOnStop(pid_t app) {
  PassTerminal(app, ::getpgrp());
  ::kill(::getpid(), SIGSTOP);
}

// Waits for the application to end while the trap's signals kill it (they
// are never forwarded to it), then collects it. Under job control the run
// behaves as a host program in the user's shell: a stop of the application
// is passed on (PassOnStop); whenever zol-cli finds its group in the
// foreground (started there, continued there by fg, or brought there while
// running, which continues nothing and shows only when the application
// stops for the terminal) the application's group gets the terminal; and a
// continued zol-cli (fg, bg) continues the application. The trap's pipe
// wakes the wait for each of these.
util::Result<int> WaitAndCollect(Child* child, SignalTrap& trap, bool* signalled, bool job_control) {
  // Signals that a caller blocked would never wake the wait.
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : kJobSignals) sigaddset(&watched, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
  bool resumed = false;
  for (;;) {
    const SignalTrap::Arrived got = trap.Take();
    if (got.terminate != 0) {
      *signalled = true;
      child->Kill();
    }
    resumed = resumed || got.resumed;
    if (job_control && !*signalled) {
      PassTerminal(::getpgrp(), child->pid);
      if (resumed) ::kill(-child->pid, SIGCONT);
    }
    resumed = false;
    siginfo_t info;
    info.si_pid = 0;
    const int flags = WEXITED | WNOHANG | WNOWAIT | (job_control ? WSTOPPED : 0);
    if (::waitid(P_PID, static_cast<id_t>(child->pid), &info, flags) != 0) {
      if (errno == EINTR) continue;
      return util::Error::Sys("wait", errno);
    }
    if (info.si_pid == child->pid && info.si_code == CLD_STOPPED) {
      // Taken, so that the same stop is not seen again.
      siginfo_t taken;
      ::waitid(P_PID, static_cast<id_t>(child->pid), &taken, WSTOPPED | WNOHANG);
      const bool for_terminal = info.si_status == SIGTTIN || info.si_status == SIGTTOU;
      if (!for_terminal || !PassTerminal(::getpgrp(), child->pid)) PassOnStop(child->pid);
      resumed = true;
      continue;
    }
    if (info.si_pid == child->pid) break;
    struct pollfd p = {trap.read_fd(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return util::Error::Sys("wait", errno);
  }
  int status = 0;
  while (::wait4(child->pid, &status, 0, nullptr) < 0) {
    if (errno != EINTR) return util::Error::Sys("wait", errno);
  }
  child->collected = true;
  return status;
}

// The run's result from the application's wait status: its exit status, or
// -1 when a signal ended it.
util::Error ExitError(int status) {
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0) return util::Error::Msg(util::Sprintf("exit status %d", code));
  return {};
}

// The executor: the plan applied top to bottom on this thread, whose mount
// namespace it makes its own, so the rest of the process (the audit record
// and metrics written after the run) stays in the host's. Every step that
// leaves something behind registers its undoing before the next one; the
// teardown runs them in reverse however the run ends.
util::Error RunPlan(const SandboxPlan& plan, SignalTrap& trap, bool* signalled) {
  // Outlive the teardown that uses them.
  Child child;
  std::optional<OverlayMount> overlay;
  std::optional<CgroupManager> cgroup;
  Teardown teardown;

  // Nothing the run mounts may reach the host.
  ZOL_TRY(EnterPrivateMountNamespace());
  // The root: the overlay, when the application ships a layer of its own;
  // the installed base layer otherwise.
  std::string root = plan.root;
  if (plan.overlay) {
    ZOL_ASSIGN_OR_RETURN(root, MountOverlay(plan, &overlay, &teardown));
  }
  // The application's files, then what every program expects: proc, sys,
  // the device tree, /tmp, the host's name-service files and /home.
  ZOL_TRY(BindAppFiles(plan.app_files, root, &teardown, [&child] { return !child.Gone(); }));
  ZOL_TRY(MountFileSystems(plan.mounts, root));
  // Limits, and a kill that reaches everything the application starts.
  MakeControlGroup(plan.group, &cgroup, &teardown);

  // The terminal comes back to zol-cli's group once the application is gone,
  // however the run ends, when the application's group holds it then.
  const bool job_control = OnControllingTerminal();
  if (job_control) {
    teardown.Register([&] {
      if (child.pid > 0) PassTerminal(child.pid, ::getpgrp());
    });
  }
  child.cgroup = &*cgroup;
  teardown.Register([&] { child.Kill(); });
  // Watched from before the start, so that no stop or continuation is missed.
  ZOL_ASSIGN_OR_RETURN(SignalTrap::JobSignals watch, trap.WatchJobSignals());

  // The application, started in its groups, its root and its own group.
  SandboxChildPlan start = plan.child;
  start.root = root;
  if (job_control) start.terminal_from = ::getpgrp();
  ZOL_TRY(StartInGroups(std::move(start), *cgroup, trap, &child));

  // The wait, while termination signals kill it.
  ZOL_ASSIGN_OR_RETURN(int status, WaitAndCollect(&child, trap, signalled, job_control));
  return ExitError(status);
}

// The caller's trap holds the signals from before anything exists that a
// default kill would leave behind until after the teardown. A signal at any
// point of the run, the teardown included, fails it as a signalled run.
util::Error RunTrapped(const SandboxPlan& plan, SignalTrap* trap) {
  if (trap == nullptr) return util::Error::Msg("sandbox: run without a signal trap");
  bool signalled = false;
  util::Error err = RunPlan(plan, *trap, &signalled);
  if (trap->Take().terminate != 0) signalled = true;
  if (err.ok() && signalled) return util::Error::Msg("exit status -1");
  return err;
}

}  // namespace

util::Result<std::unique_ptr<SignalTrap>> SignalTrap::Install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return util::Error::Sys("pipe", errno);
  util::UniqueFd read_end(fds[0]), write_end(fds[1]);
  g_signal_pipe.store(write_end.get());
  struct sigaction sa, old[std::size(kTrappedSignals)];
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kTrappedSignals); ++i) {
    if (::sigaction(kTrappedSignals[i], &sa, &old[i]) != 0) {
      util::Error err = util::Error::Sys("sigaction " + util::SignalText(kTrappedSignals[i]), errno);
      while (i-- > 0) ::sigaction(kTrappedSignals[i], &old[i], nullptr);
      g_signal_pipe.store(-1);
      return err.Wrap("trap signals");
    }
  }
  std::unique_ptr<SignalTrap> t(new SignalTrap(std::move(read_end), std::move(write_end)));
  std::memcpy(t->old_, old, sizeof old);
  return t;
}

SignalTrap::~SignalTrap() {
  for (size_t i = 0; i < std::size(kTrappedSignals); ++i) ::sigaction(kTrappedSignals[i], &old_[i], nullptr);
  g_signal_pipe.store(-1);
}

SignalTrap::Arrived SignalTrap::Take() {
  Arrived got;
  unsigned char sigs[64];
  for (;;) {
    ssize_t n = ::read(read_.get(), sigs, sizeof sigs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    for (ssize_t i = 0; i < n; ++i) {
      const int sig = sigs[i];
      if (sig == SIGCONT) {
        got.resumed = true;
      } else if (sig != SIGCHLD && got.terminate == 0) {
        got.terminate = sig;
      }
    }
  }
}

util::Result<SignalTrap::JobSignals> SignalTrap::WatchJobSignals() {
  JobSignals watch;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  // A stopped child must be reported too: no SA_NOCLDSTOP.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kJobSignals); ++i) {
    if (::sigaction(kJobSignals[i], &sa, &watch.old_[i]) != 0) {
      util::Error err = util::Error::Sys("sigaction " + util::SignalText(kJobSignals[i]), errno);
      while (i-- > 0) ::sigaction(kJobSignals[i], &watch.old_[i], nullptr);
      return err.Wrap("watch job-control signals");
    }
  }
  watch.active_ = true;
  return watch;
}

SignalTrap::JobSignals::JobSignals(JobSignals&& other) noexcept : active_(other.active_) {
  std::memcpy(old_, other.old_, sizeof old_);
  other.active_ = false;
}

SignalTrap::JobSignals::~JobSignals() {
  if (!active_) return;
  for (size_t i = 0; i < std::size(kJobSignals); ++i) ::sigaction(kJobSignals[i], &old_[i], nullptr);
}

util::Error EnterSandbox(const std::string& base_rootfs, const std::string& install_path,
                         const std::string& entry_command, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const SandboxOptions& opts) {
  util::Error result;
  std::promise<SandboxPlan> planned;
  std::future<SandboxPlan> plan = planned.get_future();
  std::thread privileged([&] {
    // An exception must not end the process past the teardown; caught here,
    // it has unwound through it. A plan that could not be made arrives here
    // as its exception.
    try {
      result = RunTrapped(plan.get(), opts.trap);
    } catch (const std::exception& e) {
      result = util::Error::Msg(std::string("sandbox: ") + e.what());
    } catch (...) {
      result = util::Error::Msg("sandbox: unknown exception");
    }
  });
  // The caller's first work and the plan are done here while the thread
  // starts, which takes about as long; the thread begins its steps once it
  // has the plan, so they follow that work as before.
  try {
    if (opts.first) opts.first();
    planned.set_value(PlanSandbox(base_rootfs, install_path, entry_command, args, env, opts));
  } catch (...) {
    planned.set_exception(std::current_exception());
  }
  privileged.join();
  return result;
}

}  // namespace runtime
