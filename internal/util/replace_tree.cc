#include "internal/util/replace_tree.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "internal/util/durable.h"
#include "internal/util/files.h"
#include "internal/util/log.h"
#include "internal/util/paths.h"
#include "internal/util/unique_name.h"

namespace util {

namespace {

Error Wrapped(Error e, const std::string& context) { return context.empty() ? e : e.Wrap(context); }

int Rename(const ReplaceTreeOptions& opts, const std::string& from, const std::string& to, unsigned flags) {
  if (opts.rename) return opts.rename(from.c_str(), to.c_str(), flags);
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
}

}  // namespace

Result<std::string> SetAside(const std::string& path, std::string_view infix, const std::string& leaf) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return Error::Errno("lstat", path, errno);
  }
  std::optional<Result<std::string>> made = TakeRandomName(
      path + std::string(infix), RandomPart::kSixChars, 100, [](const std::string& name) -> std::optional<Result<std::string>> {
        if (::mkdir(name.c_str(), 0700) == 0) return name;
        if (errno == EEXIST) return std::nullopt;
        return Error::Errno("mkdir", name, errno);
      });
  if (!made.has_value()) return Error::Errno("mkdir", path + std::string(infix) + "*", EEXIST);
  ZOL_ASSIGN_OR_RETURN(const std::string holder, std::move(*made));
  const std::string moved = holder + "/" + leaf;
  if (::rename(path.c_str(), moved.c_str()) != 0) {
    Error e = Error::Errno("rename", path + " " + moved, errno);
    ::rmdir(holder.c_str());
    return e;
  }
  return moved;
}

Result<std::string> MoveAside(const std::string& path, const std::string& prefix) {
  std::optional<Result<std::string>> moved = TakeRandomName(
      prefix, RandomPart::kSixChars, 100, [&](const std::string& name) -> std::optional<Result<std::string>> {
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return name;
        if (errno == ENOENT) return std::string();
        if (errno == EEXIST) return std::nullopt;
        return Error::Errno("rename", path + " " + name, errno);
      });
  if (moved.has_value()) return std::move(*moved);
  return Error::Errno("rename", path, EEXIST);
}

namespace {

// The renames of ReplaceTree alone.
Result<std::string> Swap(const std::string& staging, const std::string& target, const ReplaceTreeOptions& opts) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    if (Rename(opts, staging, target, 0) != 0) {
      return Wrapped(Error::Errno("rename", staging + " " + target, errno), opts.commit_context);
    }
    return std::string();
  }
  if (opts.exchange) {
    if (Rename(opts, staging, target, RENAME_EXCHANGE) == 0) return staging;
    if (errno != EINVAL && errno != ENOSYS) {
      return Wrapped(Error::Errno("rename", staging + " " + target, errno), opts.commit_context);
    }
  }
  // Without an exchange the old tree is moved aside first and goes back
  // when the new one cannot take its place.
  Result<std::string> aside = SetAside(target, opts.infix, opts.leaf);
  if (!aside.ok()) return Wrapped(aside.error(), opts.aside_context);
  const std::string holder = DirName(*aside);
  if (Rename(opts, staging, target, 0) != 0) {
    Error e = Error::Errno("rename", staging + " " + target, errno);
    if (Rename(opts, *aside, target, 0) != 0) {
      Warn("restore %s: %v", target, Error::Errno("rename", *aside + " " + target, errno));
    } else {
      ::rmdir(holder.c_str());
    }
    return Wrapped(e, opts.commit_context);
  }
  return holder;
}

}  // namespace

Result<std::string> ReplaceTree(const std::string& staging, const std::string& target,
                                const ReplaceTreeOptions& opts) {
  // Every file of the new tree and every name in it reach the disk before
  // the rename that puts it in place: a crash leaves the old tree or the
  // whole new one, never the new names over files with nothing in them.
  if (Error e = SyncFileSystem(staging); !e.ok()) return Wrapped(e, opts.commit_context);
  ZOL_ASSIGN_OR_RETURN(const std::string replaced, Swap(staging, target, opts));
  // A crash may still take the rename back until its directory is flushed;
  // nothing may name the new tree before, nor anything of the old one go.
  if (Error e = SyncDir(DirName(target)); !e.ok()) {
    if (Error undo = UndoReplaceTree(staging, target, replaced, opts); !undo.ok()) {
      Warn("restore %s: %v", target, undo);
    }
    return Wrapped(e, opts.commit_context);
  }
  return replaced;
}

Error UndoReplaceTree(const std::string& staging, const std::string& target, const std::string& replaced,
                      const ReplaceTreeOptions& opts) {
  std::string drop;
  if (replaced.empty()) {
    // Nothing was there before: the new tree leaves its place in one rename,
    // as an uninstalled one does, and is removed after.
    ZOL_ASSIGN_OR_RETURN(drop, MoveAside(target, target + std::string(opts.infix)));
  } else {
    const std::string old = replaced == staging ? staging : JoinPath(replaced, opts.leaf);
    ZOL_ASSIGN_OR_RETURN(drop, Swap(old, target, opts));
  }
  Error synced = SyncDir(DirName(target));
  if (Error e = RemoveAll(drop); !e.ok()) Warn("remove %s: %v", drop, e);
  if (!replaced.empty() && replaced != staging) ::rmdir(replaced.c_str());
  return synced;
}

TreeGuard::~TreeGuard() {
  if (path_.empty()) return;
  Error e = RemoveAll(path_);
  if (!e.ok() && !what_.empty()) Warn("%s %s: %v", what_, path_, e);
}

}  // namespace util
