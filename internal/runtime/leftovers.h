// What a sandboxed run leaves behind when its zol-cli is killed outright: the
// run directory (whose upper layer holds the run's copies of the host's
// shadow files) and the control groups, and an application that runs on in
// them. A live run marks each directory it makes as its own with an
// exclusive lock, held from the creation until the removal; the lock goes
// with the process, so what a killed run made is unlocked. The sweep removes
// such leftovers once no process is left in them; the in-use check of
// install and uninstall finds the processes that still use a tree.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/runtime/cgroups.h"
#include "internal/util/error.h"
#include "internal/util/file_lock.h"

namespace runtime {

// Where runs make their run directories.
inline constexpr const char* kRunParent = "/run";

// "zol-PID": the name a run asks for its run directory and its control
// groups, with the runtime's process id; taken, it gets the first free
// "zol-PID-1", "zol-PID-2", ... instead.
std::string RunName(pid_t pid);

// "zol-N" or "zol-N-M": the names that runs give their run directories and
// control groups.
bool IsRunName(std::string_view name);

// Marks the directory at `dir`, which this process has just made, as held
// by it. Fails when a sweep took it first (and removes it); the caller then
// makes one of another name.
util::Result<util::FileLock> HoldMadeDir(const std::string& dir);

// Removes the run directories directly below run_parent and the control
// groups directly below the hierarchies at cgroup_root that runs left: of a
// run's name, held by no live run, neither a mount point nor holding one,
// and with no process left in them (for a run directory: none has its root
// or working directory there). What cannot go now stays for the next sweep;
// only unexpected failures are warned about.
void SweepLeftovers(const std::string& run_parent = kRunParent, const std::string& cgroup_root = kCgroupRoot);

// A process, other than those of the host's root, that a sandboxed run left
// using the installed application or base layer at `tree`: its root lies in
// the tree (a run on the layer itself) or in a run directory below run_parent
// whose overlay stacks a layer of the tree, or its /app is the tree's
// "files". The lowest such pid; nullopt when there is none.
std::optional<pid_t> FindTreeUser(const std::string& tree, const std::string& run_parent = kRunParent);

}  // namespace runtime
