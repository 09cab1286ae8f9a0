// The privileged road of a run: a private mount namespace over the base
// layer (under an overlay when the application ships its own layer), the
// application's files at /app, the mount plan, a control group, no new
// privileges, and the application started in a chroot as the leader of its
// own process group; then the wait and the teardown. What a run does is
// decided first, as a value (sandbox_plan.h); the executor behind
// EnterSandbox applies it on the run's own thread.
#pragma once

#include <signal.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/runtime/sandbox_plan.h"
#include "internal/util/error.h"
#include "internal/util/fd.h"

namespace runtime {

// Takes SIGTERM, SIGINT and SIGHUP over while it lives: they no longer end
// the runtime but land in a pipe that the run reads while it waits. A signal
// mask (or signalfd) would be inherited by the application and would make a
// signal during the teardown a default kill once unblocked; a handler is
// reset by exec and keeps working until the trap is released. One at a time;
// the one who runs the application holds it for the whole run.
class SignalTrap {
 public:
  // Fails when a handler cannot be installed; those already installed are
  // given back.
  static util::Result<std::unique_ptr<SignalTrap>> Install();
  ~SignalTrap();
  SignalTrap(const SignalTrap&) = delete;
  SignalTrap& operator=(const SignalTrap&) = delete;
  int read_fd() const { return read_.get(); }

  // What has arrived since the last call, taken out of the pipe.
  struct Arrived {
    int terminate = 0;     // the first termination signal, or 0
    bool resumed = false;  // SIGCONT: this process was continued
  };
  Arrived Take();

  // While it lives SIGCHLD and SIGCONT land in the pipe as well, so that a
  // wait wakes when its child stops or ends and when zol-cli is continued
  // (its shell's fg or bg), instead of looking every so often.
  class JobSignals {
   public:
    JobSignals(JobSignals&& other) noexcept;
    JobSignals& operator=(JobSignals&&) = delete;
    ~JobSignals();

   private:
    friend class SignalTrap;
    JobSignals() = default;
    bool active_ = false;
    struct sigaction old_[2];
  };
  util::Result<JobSignals> WatchJobSignals();

 private:
  SignalTrap(util::UniqueFd r, util::UniqueFd w) : read_(std::move(r)), write_(std::move(w)) {}
  util::UniqueFd read_, write_;
  struct sigaction old_[3];
};

// Does opts.first, plans the run (PlanSandbox) and applies the plan on a
// thread of its own, whose mount namespace the run takes, with opts.trap
// holding the signals:
// runs entry_command (a path inside the sandbox) with argv entry_command +
// args and exactly `env` as its environment, over base_rootfs with
// install_path/files at /app. Blocks until the application and the teardown
// have finished. "exit status N" when it ends unsuccessfully (-1 for a
// signal).
util::Error EnterSandbox(const std::string& base_rootfs, const std::string& install_path,
                         const std::string& entry_command, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const SandboxOptions& opts);

}  // namespace runtime
