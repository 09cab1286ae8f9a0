// What a sandboxed run will do, decided before anything is made: the root's
// layers, the mounts placed in it and the copies made into it, the control
// group and the application's process. A plain value, built from what the
// run is given and what the host has, without privileges and without
// changing anything, so that a test checks it whole; the executor in
// sandbox.cc applies it top to bottom.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/runtime/cgroups.h"
#include "internal/runtime/leftovers.h"
#include "internal/runtime/mounts.h"
#include "internal/runtime/sandbox_child.h"

namespace runtime {

class SignalTrap;

struct SandboxOptions {
  int64_t mem_limit_mb = 0;
  int64_t cpu_weight = 0;
  bool no_new_privs = true;
  // Where the control-group hierarchies live.
  std::string cgroup_root = kCgroupRoot;
  // The caller's trap, held from before the run until after its last
  // record. Required; the executor's, not the plan's.
  SignalTrap* trap = nullptr;
  // The caller's own work before the run makes anything (the sweep of what
  // killed runs left), done while the run's thread starts. The executor's.
  std::function<void()> first;
};

// What a plan takes from the machine it is made on; a test gives its own.
struct PlanHost {
  pid_t pid = ::getpid();               // the runtime's: names the run directory and the control group
  std::string root = "/";               // where the host's files bound or copied into the sandbox are read
  std::string run_parent = kRunParent;  // where run directories are made
};

// Plan and execution part where only the file system can decide. The names
// in the plan are those a run asks for ("zol-PID" with the runtime's pid);
// a directory of that name may exist already (a run with the same pid in
// another pid namespace, or what a killed run left), and only the mkdir
// that makes one, under the lock that holds it from then on, tells without
// a race whether it is free. So the executor takes the first free name of
// NAME, NAME-1, NAME-2, ... as it makes the run directory and the control
// groups, and the root, the mount targets and the application's root
// follow the run directory it got (RerootMountPlan). The groups' membership
// files and the terminal's process group, known only once the groups exist
// and the application is about to start, are filled in then as well.
struct SandboxPlan {
  // The application's own root-filesystem layer, stacked over the base
  // layer: lower layers app_layer (topmost) and base_rootfs; upper, work
  // and merged directories in the run directory.
  struct Overlay {
    std::string app_layer;
    std::string run_dir;  // the name asked for
    bool operator==(const Overlay&) const = default;
  };
  // The run's control group: the name asked for, the limits (0 or less:
  // none) and where the hierarchies live.
  struct Group {
    std::string name;
    int64_t mem_limit_mb = 0;
    int64_t cpu_weight = 0;
    std::string hierarchy_root;
    bool operator==(const Group&) const = default;
  };

  std::string base_rootfs;
  // None: the installed base layer itself is the root.
  std::optional<Overlay> overlay;
  // The sandbox root as planned: the overlay's merged directory, or
  // base_rootfs.
  std::string root;
  // The application's installed files, bound at /app (recursively, and
  // writable).
  std::string app_files;
  // The root's file systems and copies, planned for `root`.
  MountPlan mounts;
  Group group;
  // The application's process, in `root`; no joins, no terminal yet.
  SandboxChildPlan child;
};

// The plan for running entry_command (a path inside the sandbox) with argv
// entry_command + args and exactly `env` as its environment, over
// base_rootfs with install_path/files at /app. Reads the host and the
// application's layer; changes nothing.
SandboxPlan PlanSandbox(const std::string& base_rootfs, const std::string& install_path,
                        const std::string& entry_command, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, const SandboxOptions& opts,
                        const PlanHost& host = {});

// The directory can be listed and holds at least one entry.
bool DirHasContent(const std::string& dir);

}  // namespace runtime
