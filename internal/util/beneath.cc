// Paths beneath a root: resolution with openat2 (the walk in beneath_walk.cc
// where the kernel lacks it) and the Root operations built on it.
#include "internal/util/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "internal/util/beneath_walk.h"
#include "internal/util/files.h"
#include "internal/util/strings.h"

namespace util {

using namespace beneath;

namespace {

// g_forced_fallback is set only through SetBeneathFallbackForTesting and sends every resolution to
// WalkOpen. g_no_openat2 latches after the first ENOSYS so the syscall is not tried again. Both
// are atomics, so concurrent callers read and set them without a lock.
std::atomic<bool> g_forced_fallback{false};
std::atomic<bool> g_no_openat2{false};

// Resolves with the kernel where it can. Returns a descriptor or -errno.
int ResolveOpen(int root, std::string_view rel, int flags, mode_t mode, bool follow, Root::Scope scope) {
  // The scope picks which resolution rules apply, both for openat2 and for the walk.
  const bool in_root = scope == Root::Scope::kInRoot;
  const bool no_links = scope == Root::Scope::kNoLinks;
  if (HoldsNul(rel)) return -EINVAL;
  // An empty rel opens the root itself, as ".".
  std::string path = rel.empty() ? std::string(".") : std::string(rel);
  if (!g_forced_fallback.load() && !g_no_openat2.load()) {
    struct open_how how = {};
    // O_CLOEXEC is always added. Not following adds O_NOFOLLOW, which affects only the last name.
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    // O_TMPFILE holds the O_DIRECTORY bit, so it is tested whole.
    bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    // openat2 rejects a nonzero mode unless the open can create, so the mode is zeroed otherwise.
    how.mode = creates ? mode : 0;
    // kInRoot treats the root as "/", so absolute links and ".." stay clamped inside it. kNoLinks
    // refuses every symlink. The default RESOLVE_BENEATH fails on any escape but follows relative
    // links and may cross mounts; the other two may not.
    how.resolve = in_root    ? RESOLVE_IN_ROOT | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS
                  : no_links ? RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV
                             : RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // Attempts run 0 through 8, so a ninth EAGAIN is returned to the caller as -EAGAIN.
    for (int attempt = 0;; ++attempt) {
      long r = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
      if (r >= 0) return static_cast<int>(r);
      // EAGAIN: a rename raced the kernel's ".." check; the walk is retried.
      if (errno == EAGAIN && attempt < 8) continue;
      if (errno != ENOSYS) return -errno;
      g_no_openat2.store(true);
      break;
    }
  }
  // Reached after ENOSYS or when the fallback is forced. It takes the same path, flags and scope,
  // split into two booleans.
  return WalkOpen(root, path, flags, mode, follow, in_root, no_links);
}

// The parent directory of rel (links inside followed) and the last name.
struct Parent {
  UniqueFd fd;
  std::string name;  // empty for the root itself
};

// Splits rel, keeps the last name, and opens the rest joined by '/' as an O_PATH directory. Unlike
// ResolveOpen, it returns 0 or a positive errno. For example "a/b/c" gives parent "a/b" and name
// "c", and "c" alone opens the root with name "c".
int OpenParent(int root, std::string_view rel, Parent& out, Root::Scope scope) {
  if (HoldsNul(rel)) return EINVAL;
  std::deque<std::string> parts = Split(rel);
  if (parts.empty()) {
    out.name.clear();
  } else {
    out.name = parts.back();
    parts.pop_back();
  }
  std::string parent;
  for (const std::string& p : parts) {
    if (!parent.empty()) parent += '/';
    parent += p;
  }
  // Links inside the parent are followed, but only as far as the scope allows.
  int fd = ResolveOpen(root, parent, O_PATH | O_DIRECTORY, 0, true, scope);
  if (fd < 0) return -fd;
  out.fd.Reset(fd);
  return 0;
}

}  // namespace

void SetBeneathFallbackForTesting(bool on) { g_forced_fallback.store(on); }

// The probe opens "." under the working directory. Only ENOSYS latches the fallback; any other
// failure leaves openat2 counted as available, and the probe runs again on the next call.
bool BeneathUsesOpenat2() {
  if (g_forced_fallback.load()) return false;
  if (!g_no_openat2.load()) {
    // Probe once so the answer reflects this kernel.
    struct open_how how = {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    long r = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
    if (r >= 0) ::close(static_cast<int>(r));
    else if (errno == ENOSYS) g_no_openat2.store(true);
  }
  return !g_no_openat2.load();
}

// The root itself is opened with a plain open. Its path is kept only to build messages through
// PathOf.
Result<Root> Root::Open(const std::string& path, Scope scope) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::Errno("open", path, errno);
  return Root(std::move(fd), path, scope);
}

// The subdirectory is reached by scoped resolution and inherits this root's scope.
Result<Root> Root::Sub(std::string_view rel) const {
  ZOL_ASSIGN_OR_RETURN(UniqueFd fd, OpenDir(rel));
  return Root(std::move(fd), PathOf(rel), scope_);
}

// Leading slashes in rel are dropped, so root "/r" with "/a" gives "/r/a" and root "/" with "a"
// gives "/a".
std::string Root::PathOf(std::string_view rel) const {
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty()) return path_;
  if (!path_.empty() && path_.back() == '/') return path_ + std::string(rel);
  return path_ + "/" + std::string(rel);
}

Result<UniqueFd> Root::OpenFile(std::string_view rel, int flags, mode_t mode,
                                Follow follow) const {
  int fd = ResolveOpen(fd_.get(), rel, flags, mode, follow == Follow::kYes, scope_);
  if (fd < 0) return Error::Errno("open", PathOf(rel), -fd);
  return UniqueFd(fd);
}

Result<UniqueFd> Root::OpenDir(std::string_view rel) const {
  return OpenFile(rel, O_RDONLY | O_DIRECTORY, 0, Follow::kYes);
}

Error Root::Mkdir(std::string_view rel, mode_t mode) const {
  Parent p;
  if (int err = OpenParent(fd_.get(), rel, p, scope_); err != 0) return Error::Errno("mkdir", PathOf(rel), err);
  // The root always exists, and ".." names nothing mkdirat should create, so both report EEXIST.
  if (p.name.empty() || p.name == "..") return Error::Errno("mkdir", PathOf(rel), EEXIST);
  if (::mkdirat(p.fd.get(), p.name.c_str(), mode) != 0) return Error::Errno("mkdir", PathOf(rel), errno);
  return Error();
}

// First checks whether rel already resolves to a directory, and only ENOENT leads on to creation.
// Parents are made first by recursion. For "a/b/c" with only "a" present, it creates "b" and then
// "c".
Error Root::MkdirAll(std::string_view rel, mode_t mode) const {
  int fd = ResolveOpen(fd_.get(), rel, O_PATH | O_DIRECTORY, 0, true, scope_);
  if (fd >= 0) {
    ::close(fd);
    return Error();
  }
  if (-fd != ENOENT) return Error::Errno("mkdir", PathOf(rel), -fd);
  std::deque<std::string> parts = Split(rel);
  if (parts.empty()) return Error::Errno("mkdir", PathOf(rel), ENOENT);
  std::string last = parts.back();
  parts.pop_back();
  std::string parent;
  for (const std::string& p : parts) {
    if (!parent.empty()) parent += '/';
    parent += p;
  }
  ZOL_TRY(MkdirAll(parent, mode));
  // A final ".." cannot be created. Once its parents exist, the whole path is resolved again and
  // that result is reported.
  if (last == "..") {
    fd = ResolveOpen(fd_.get(), rel, O_PATH | O_DIRECTORY, 0, true, scope_);
    if (fd < 0) return Error::Errno("mkdir", PathOf(rel), -fd);
    ::close(fd);
    return Error();
  }
  Parent p;
  if (int err = OpenParent(fd_.get(), rel, p, scope_); err != 0) return Error::Errno("mkdir", PathOf(rel), err);
  if (::mkdirat(p.fd.get(), p.name.c_str(), mode) != 0) {
    int err = errno;
    // Made meanwhile, or a link inside to a directory: both are success.
    if (err == EEXIST) {
      fd = ResolveOpen(fd_.get(), rel, O_PATH | O_DIRECTORY, 0, true, scope_);
      if (fd >= 0) {
        ::close(fd);
        return Error();
      }
      // An EEXIST that does not resolve as a directory is reported as EEXIST when resolution says
      // ENOENT, e.g. for a dangling link. Any other resolution error, such as ENOTDIR, is reported
      // as it is.
      err = -fd == ENOENT ? EEXIST : -fd;
    }
    return Error::Errno("mkdir", PathOf(rel), err);
  }
  return Error();
}

Error Root::Symlink(std::string_view target, std::string_view rel) const {
  std::string shown = std::string(target) + " " + PathOf(rel);
  Parent p;
  if (int err = OpenParent(fd_.get(), rel, p, scope_); err != 0) return Error::Errno("symlink", shown, err);
  // The target is stored exactly as given and is never resolved against the root.
  if (HoldsNul(target)) return Error::Errno("symlink", shown, EINVAL);
  if (p.name.empty() || p.name == "..") return Error::Errno("symlink", shown, EEXIST);
  std::string t(target);
  if (::symlinkat(t.c_str(), p.fd.get(), p.name.c_str()) != 0) return Error::Errno("symlink", shown, errno);
  return Error();
}

Error Root::Link(std::string_view old_rel, std::string_view new_rel) const {
  // Both parents are resolved separately within the same root. linkat without AT_SYMLINK_FOLLOW
  // links a symlink itself, not its target.
  std::string shown = PathOf(old_rel) + " " + PathOf(new_rel);
  Parent o, n;
  if (int err = OpenParent(fd_.get(), old_rel, o, scope_); err != 0) return Error::Errno("link", shown, err);
  if (int err = OpenParent(fd_.get(), new_rel, n, scope_); err != 0) return Error::Errno("link", shown, err);
  // ".." (or the root) as a last name would reach past what was resolved.
  if (o.name.empty() || o.name == "..") return Error::Errno("link", shown, EPERM);
  if (n.name.empty() || n.name == "..") return Error::Errno("link", shown, EEXIST);
  if (::linkat(o.fd.get(), o.name.c_str(), n.fd.get(), n.name.c_str(), 0) != 0) {
    return Error::Errno("link", shown, errno);
  }
  return Error();
}

Error Root::Rename(std::string_view old_rel, std::string_view new_rel) const {
  std::string shown = PathOf(old_rel) + " " + PathOf(new_rel);
  Parent o, n;
  if (int err = OpenParent(fd_.get(), old_rel, o, scope_); err != 0) return Error::Errno("rename", shown, err);
  if (int err = OpenParent(fd_.get(), new_rel, n, scope_); err != 0) return Error::Errno("rename", shown, err);
  // The root or ".." on either side is reported as EBUSY.
  if (o.name.empty() || o.name == ".." || n.name.empty() || n.name == "..") {
    return Error::Errno("rename", shown, EBUSY);
  }
  if (::renameat(o.fd.get(), o.name.c_str(), n.fd.get(), n.name.c_str()) != 0) {
    return Error::Errno("rename", shown, errno);
  }
  return Error();
}

// O_PATH without following opens a final symlink itself, so fstat describes the link, as lstat
// does.
Result<struct stat> Root::Lstat(std::string_view rel) const {
  int fd = ResolveOpen(fd_.get(), rel, O_PATH, 0, false, scope_);
  if (fd < 0) return Error::Errno("lstat", PathOf(rel), -fd);
  UniqueFd f(fd);
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return Error::Errno("lstat", PathOf(rel), errno);
  return st;
}

Result<struct stat> Root::Stat(std::string_view rel) const {
  int fd = ResolveOpen(fd_.get(), rel, O_PATH, 0, true, scope_);
  if (fd < 0) return Error::Errno("stat", PathOf(rel), -fd);
  UniqueFd f(fd);
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return Error::Errno("stat", PathOf(rel), errno);
  return st;
}

Result<std::string> Root::ReadFile(std::string_view rel, size_t max_bytes) const {
  ZOL_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(rel, O_RDONLY, 0, Follow::kYes));
  return ReadAll(fd.get(), PathOf(rel), max_bytes);
}

Result<std::string> Root::Readlink(std::string_view rel) const {
  // Not following makes the O_PATH descriptor refer to the link itself, which ReadLinkFd then
  // reads.
  int fd = ResolveOpen(fd_.get(), rel, O_PATH, 0, false, scope_);
  if (fd < 0) return Error::Errno("readlink", PathOf(rel), -fd);
  UniqueFd f(fd);
  std::string target;
  if (int err = ReadLinkFd(f.get(), target); err != 0) {
    // readlinkat on something that is not a link reports ENOENT; say EINVAL
    // as readlink(2) does.
    return Error::Errno("readlink", PathOf(rel), err == ENOENT ? EINVAL : err);
  }
  return target;
}

Error Root::Chmod(std::string_view rel, mode_t mode) const {
  // The last name is not followed, so a final symlink gets ELOOP and its target's mode is left
  // untouched.
  int fd = ResolveOpen(fd_.get(), rel, O_PATH, 0, false, scope_);
  if (fd < 0) return Error::Errno("chmod", PathOf(rel), -fd);
  UniqueFd f(fd);
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return Error::Errno("chmod", PathOf(rel), errno);
  if (S_ISLNK(st.st_mode)) return Error::Errno("chmod", PathOf(rel), ELOOP);
  // An O_PATH descriptor cannot be fchmod'ed; its /proc entry names exactly
  // the inode already resolved, so nothing is looked up by path again.
  std::string proc = Sprintf("/proc/self/fd/%d", f.get());
  if (::fchmodat(AT_FDCWD, proc.c_str(), mode, 0) == 0) return Error();
  if (errno != ENOENT) return Error::Errno("chmod", PathOf(rel), errno);
  // No /proc: reopen the file or directory itself (never a device or FIFO,
  // whose open has side effects).
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Error::Errno("chmod", PathOf(rel), EOPNOTSUPP);
  // O_NONBLOCK keeps the reopen from blocking.
  fd = ResolveOpen(fd_.get(), rel, O_RDONLY | O_NONBLOCK, 0, false, scope_);
  if (fd < 0) return Error::Errno("chmod", PathOf(rel), -fd);
  UniqueFd g(fd);
  if (::fchmod(g.get(), mode) != 0) return Error::Errno("chmod", PathOf(rel), errno);
  return Error();
}

// Tries unlink first. On EISDIR or EPERM it tries rmdir, and keeps the first error only when rmdir
// answers ENOTDIR. A non-empty directory therefore reports rmdir's ENOTEMPTY.
Error Root::Remove(std::string_view rel) const {
  Parent p;
  if (int err = OpenParent(fd_.get(), rel, p, scope_); err != 0) return Error::Errno("remove", PathOf(rel), err);
  if (p.name.empty() || p.name == "..") return Error::Errno("remove", PathOf(rel), EBUSY);
  if (::unlinkat(p.fd.get(), p.name.c_str(), 0) == 0) return Error();
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (::unlinkat(p.fd.get(), p.name.c_str(), AT_REMOVEDIR) == 0) return Error();
    int err2 = errno;
    if (err2 != ENOTDIR) err = err2;
  }
  return Error::Errno("remove", PathOf(rel), err);
}

Error Root::RemoveAll(std::string_view rel) const {
  // The last name is not followed, so a link to a directory comes back as ENOTDIR or ELOOP and is
  // removed itself, leaving its target untouched.
  int fd = ResolveOpen(fd_.get(), rel, O_RDONLY | O_DIRECTORY, 0, false, scope_);
  if (fd < 0) {
    int err = -fd;
    // A missing path, or one that vanishes before removal, counts as success.
    if (err == ENOENT) return Error();
    // Not a directory (or a link): a single remove.
    if (err == ENOTDIR || err == ELOOP) {
      Error e = Remove(rel);
      if (!e.ok() && e.Is(ENOENT)) return Error();
      return e;
    }
    return Error::Errno("open", PathOf(rel), err);
  }
  UniqueFd d(fd);
  ZOL_TRY(RemoveDirContents(std::move(d), PathOf(rel)));
  if (Split(rel).empty()) return Error();  // the root itself is only emptied
  Error e = Remove(rel);
  if (!e.ok() && e.Is(ENOENT)) return Error();
  return e;
}

// Walks rel one name at a time with openat and O_NOFOLLOW, keeping a stack of opened directories.
// Each link's text is spliced in front of the remaining names. The result is false as soon as ".."
// leaves the root or a link is absolute.
Result<bool> Root::StaysInside(std::string_view rel) const {
  if (HoldsNul(rel)) return Error::Errno("lstat", PathOf(rel), EINVAL);
  if (!rel.empty() && rel[0] == '/') return false;
  std::deque<std::string> todo = Split(rel);
  std::vector<UniqueFd> stack;
  auto cur = [&] { return stack.empty() ? fd_.get() : stack.back().get(); };
  int links = 0;
  // Depth of names below the last real directory that do not exist (or are
  // not directories): they are walked lexically from there.
  int virtual_depth = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == "..") {
      if (virtual_depth > 0) {
        --virtual_depth;
      } else {
        // A ".." with nothing on the stack leaves the root.
        if (stack.empty()) return false;
        stack.pop_back();
      }
      continue;
    }
    if (virtual_depth > 0) {
      ++virtual_depth;
      continue;
    }
    UniqueFd f(::openat(cur(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!f.valid()) {
      if (errno == ENOENT || errno == ENOTDIR) {
        virtual_depth = 1;
        continue;
      }
      return Error::Errno("lstat", PathOf(rel), errno);
    }
    struct stat st;
    if (::fstat(f.get(), &st) != 0) return Error::Errno("lstat", PathOf(rel), errno);
    if (S_ISLNK(st.st_mode)) {
      // A loop leads nowhere.
      if (++links > kMaxLinks) return true;
      std::string target;
      if (int err = ReadLinkFd(f.get(), target); err != 0) return Error::Errno("readlink", PathOf(rel), err);
      // An absolute target counts as leaving, even if it names a place inside the root.
      if (!target.empty() && target[0] == '/') return false;
      PrependLink(todo, target);
      continue;
    }
    // A non-directory is handled like a missing name. For "file/x/../.." the depth goes 1, 2, 1,
    // 0, ending back at the root, so the result is true.
    if (!S_ISDIR(st.st_mode)) {
      virtual_depth = 1;
      continue;
    }
    stack.push_back(std::move(f));
  }
  return true;
}

}  // namespace util
