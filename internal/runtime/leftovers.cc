#include "internal/runtime/leftovers.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "internal/runtime/overlay.h"
#include "internal/util/dir_list.h"
#include "internal/util/fd.h"
#include "internal/util/files.h"
#include "internal/util/log.h"
#include "internal/util/mountinfo.h"
#include "internal/util/paths.h"
#include "internal/util/strings.h"

namespace runtime {

namespace {

// A directory as the kernel knows it, whatever the path or the mount
// namespace it is reached through.
using DirKey = std::pair<dev_t, ino_t>;

std::optional<DirKey> KeyOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return DirKey{st.st_dev, st.st_ino};
}

std::optional<DirKey> KeyOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return DirKey{st.st_dev, st.st_ino};
}

util::UniqueFd OpenDirPath(int at, const std::string& path, int extra_flags = 0) {
  return util::UniqueFd(::openat(at, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | extra_flags));
}

// The first of `keys` that the directory at fd or one of its ancestors is.
// ".." from the root of a mount leads to the directory it is mounted on, in
// the mount namespace the descriptor came from: a sandbox's root, an overlay
// on a run directory's "merged", leads into that run directory.
std::optional<DirKey> AncestorIn(int fd, const std::set<DirKey>& keys) {
  std::optional<DirKey> cur = KeyOf(fd);
  util::UniqueFd walk;
  for (int depth = 0; cur && depth < 4096; ++depth) {
    if (keys.count(*cur) != 0) return cur;
    util::UniqueFd up = OpenDirPath(walk.valid() ? walk.get() : fd, "..");
    if (!up.valid()) return std::nullopt;
    std::optional<DirKey> parent = KeyOf(up.get());
    if (parent == cur) return std::nullopt;  // the top
    walk = std::move(up);
    cur = parent;
  }
  return std::nullopt;
}

// Every process but this one, by pid, lowest first.
std::vector<pid_t> Processes() {
  std::vector<pid_t> pids;
  util::Result<std::vector<std::string>> names = util::ListDir("/proc");
  if (!names.ok()) return pids;
  for (const std::string& n : *names) {
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::atol(n.c_str()));
    if (pid > 0 && pid != ::getpid()) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

util::UniqueFd OpenProcessDir(pid_t pid, const char* which) {
  return OpenDirPath(AT_FDCWD, "/proc/" + std::to_string(pid) + "/" + which);
}

// The entries of `parent` named as runs name what they make, as paths.
std::vector<std::string> RunNamedEntries(const std::string& parent) {
  std::vector<std::string> paths;
  util::Result<std::vector<std::string>> names = util::ListDir(parent);
  if (!names.ok()) return paths;
  for (const std::string& n : *names) {
    if (IsRunName(n)) paths.push_back(util::JoinPath(parent, n));
  }
  return paths;
}

// A leftover directory, locked by the sweep, that lies on its parent's
// mount; nullopt when a live run holds it or it is not such a directory.
std::optional<util::FileLock> ClaimLeftover(const std::string& path, int parent_fd) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  util::Result<util::FileLock> lock = util::LockDir(path, /*shared=*/false, /*wait=*/false);
  if (!lock.ok()) return std::nullopt;
  util::UniqueFd fd = OpenDirPath(AT_FDCWD, path, O_NOFOLLOW);
  if (!fd.valid() || util::MountKey(fd.get()) != util::MountKey(parent_fd)) return std::nullopt;
  return std::move(*lock);
}

// Every run sweeps as it starts, and nearly always finds nothing of a run's
// name: the listing is then all it pays. What telling a leftover from a
// live run's directory needs is read only once there is a candidate.
void SweepRunDirs(const std::string& run_parent) {
  const std::vector<std::string> candidates = RunNamedEntries(run_parent);
  if (candidates.empty()) return;
  util::UniqueFd parent = OpenDirPath(AT_FDCWD, run_parent);
  if (!parent.valid()) return;
  struct Leftover {
    std::string path;
    util::FileLock lock;
    DirKey key;
  };
  std::vector<Leftover> found;
  const util::Result<std::string> mounts = util::ReadFile(util::kThreadMountTable);
  char real[PATH_MAX];
  const std::string real_parent = ::realpath(run_parent.c_str(), real) != nullptr ? real : run_parent;
  for (const std::string& path : candidates) {
    std::optional<util::FileLock> lock = ClaimLeftover(path, parent.get());
    if (!lock) continue;
    // Never across a mount: one mounted there, in this namespace, is in use.
    const std::string seen = util::JoinPath(real_parent, util::BaseName(path));
    if (!mounts.ok() || !util::MountPointsAtOrBelow(*mounts, seen).empty()) continue;
    std::optional<DirKey> key = KeyOf(path);
    if (key) found.push_back({path, std::move(*lock), *key});
  }
  if (found.empty()) return;

  // An application that runs on after its zol-cli was killed has its root
  // in the run directory (the overlay on "merged").
  std::set<DirKey> keys;
  for (const Leftover& l : found) keys.insert(l.key);
  std::set<DirKey> in_use;
  for (pid_t pid : Processes()) {
    for (const char* which : {"root", "cwd"}) {
      util::UniqueFd fd = OpenProcessDir(pid, which);
      if (!fd.valid()) continue;
      if (std::optional<DirKey> hit = AncestorIn(fd.get(), keys)) in_use.insert(*hit);
    }
  }
  for (Leftover& l : found) {
    if (in_use.count(l.key) != 0) continue;
    if (util::Error err = util::RemoveAll(l.path); !err.ok()) {
      util::Warn("remove the run directory %s of an earlier run: %v", l.path, err);
    }
  }
}

void SweepGroups(const std::string& cgroup_root) {
  for (const std::string& hierarchy : RunGroupParents(cgroup_root)) {
    const std::vector<std::string> candidates = RunNamedEntries(hierarchy);
    if (candidates.empty()) continue;
    util::UniqueFd parent = OpenDirPath(AT_FDCWD, hierarchy);
    if (!parent.valid()) continue;
    for (const std::string& path : candidates) {
      std::optional<util::FileLock> lock = ClaimLeftover(path, parent.get());
      if (!lock) continue;
      // The kernel refuses a group that still holds a process or a group.
      if (::rmdir(path.c_str()) != 0 && errno != EBUSY && errno != ENOTEMPTY && errno != ENOENT) {
        util::Warn("remove the control group %s of an earlier run: %v", path, util::Error::Errno("rmdir", path, errno));
      }
    }
  }
}

}  // namespace

std::string RunName(pid_t pid) { return "zol-" + std::to_string(pid); }

bool IsRunName(std::string_view name) {
  if (!util::HasPrefix(name, "zol-")) return false;
  name.remove_prefix(4);
  const size_t dash = name.find('-');
  auto digits = [](std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; };
  if (dash == std::string_view::npos) return digits(name);
  return digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

util::Result<util::FileLock> HoldMadeDir(const std::string& dir) {
  return util::LockDir(dir, /*shared=*/false, /*wait=*/false);
}

void SweepLeftovers(const std::string& run_parent, const std::string& cgroup_root) {
  SweepRunDirs(run_parent);
  SweepGroups(cgroup_root);
}

std::optional<pid_t> FindTreeUser(const std::string& tree, const std::string& run_parent) {
  std::optional<DirKey> tree_key = KeyOf(tree);
  if (!tree_key) return std::nullopt;
  const std::set<DirKey> tree_only = {*tree_key};
  // The tree itself, and the run directories whose overlay stacks one of its
  // layers.
  std::set<DirKey> keys = tree_only;
  for (const std::string& run_dir : RunNamedEntries(run_parent)) {
    util::Result<std::vector<std::string>> names = util::ListDir(run_dir, /*follow_last=*/false);
    std::optional<DirKey> run_key = KeyOf(run_dir);
    if (!names.ok() || !run_key) continue;
    for (const std::string& n : *names) {
      if (!util::HasPrefix(n, kLowerRecord)) continue;
      util::UniqueFd layer = OpenDirPath(AT_FDCWD, util::JoinPath(run_dir, n));
      if (layer.valid() && AncestorIn(layer.get(), tree_only)) keys.insert(*run_key);
    }
  }
  const std::optional<DirKey> files = KeyOf(util::JoinPath(tree, "files"));
  const std::optional<DirKey> host_root = KeyOf("/");
  for (pid_t pid : Processes()) {
    util::UniqueFd root = OpenProcessDir(pid, "root");
    if (!root.valid() || KeyOf(root.get()) == host_root) continue;
    if (AncestorIn(root.get(), keys)) return pid;
    // "app" as the process sees it, in its own mount namespace.
    struct stat app;
    if (files && ::fstatat(root.get(), "app", &app, AT_SYMLINK_NOFOLLOW) == 0 &&
        DirKey{app.st_dev, app.st_ino} == *files) {
      return pid;
    }
  }
  return std::nullopt;
}

}  // namespace runtime
