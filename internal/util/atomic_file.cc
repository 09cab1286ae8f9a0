#include "internal/util/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "internal/util/dir_list.h"
#include "internal/util/durable.h"
#include "internal/util/files.h"
#include "internal/util/log.h"
#include "internal/util/paths.h"
#include "internal/util/transient.h"
#include "internal/util/unique_name.h"

namespace util {

bool IsTempName(std::string_view name, std::string_view base) {
  std::string prefix(1, '.');
  prefix.append(base).append(".tmp");
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void RemoveIfUnheld(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return;
  // A writer holds its file locked until it is renamed into place: only
  // what a killed writer left can be locked here.
  struct stat held, now;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &held) != 0) return;
  if (::lstat(path.c_str(), &now) != 0 || now.st_ino != held.st_ino || now.st_dev != held.st_dev ||
      !S_ISREG(now.st_mode)) {
    return;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Warn("remove stale temporary file %s: %v", path, Error::Errno("remove", path, errno));
  }
}

void RemoveStaleTemps(const std::string& target) {
  const std::string dir = DirName(target);
  const std::string base = BaseName(target);
  Result<std::vector<std::string>> names = ListDir(dir);
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    if (IsTempName(name, base)) RemoveIfUnheld(JoinPath(dir, name));
  }
}

template <typename Make>
Result<AtomicFile> AtomicFile::Beside(const std::string& target, AtomicFileOptions options, const Make& make) {
  const std::string dir = DirName(target);
  const std::string base = BaseName(target);
  RemoveStaleTemps(target);
  std::string temp;
  std::optional<Result<AtomicFile>> file = TakeRandomName(
      JoinPath(dir, "." + base + ".tmp"), RandomPart::kDecimal, 100,
      [&](const std::string& name) -> std::optional<Result<AtomicFile>> {
        temp = name;
        Result<int> made = make(temp);
        if (!made.ok()) return made.error();
        const int fd = *made;
        if (fd < 0) {
          if (errno == EEXIST) return std::nullopt;
          return Error::Errno("open", options.name_target ? target : temp, errno);
        }
        // Locked before anyone can look for stale files: see RemoveStaleTemps.
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        // The lock lives on a descriptor of its own, held through the rename.
        UniqueFd lock(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!lock.valid()) {
          const int err = errno;
          ::close(fd);
          ::unlink(temp.c_str());
          return Error::Errno("open", options.name_target ? target : temp, err);
        }
        if (options.transient) TransientMade(temp);
        return AtomicFile(UniqueFd(fd), std::move(lock), temp, target, options);
      });
  if (file.has_value()) return std::move(*file);
  return Error::Errno("open", options.name_target ? target : temp, EEXIST);
}

Result<AtomicFile> AtomicFile::Create(const std::string& target, mode_t mode, AtomicFileOptions options) {
  return Beside(target, options, [mode](const std::string& temp) -> Result<int> {
    return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  });
}

Result<AtomicFile> AtomicFile::Link(const std::string& source, const std::string& target,
                                    AtomicFileOptions options) {
  return Beside(target, options, [&](const std::string& temp) -> Result<int> {
    if (::link(source.c_str(), temp.c_str()) != 0) {
      if (errno == EEXIST) return -1;
      return Error::Errno("link", source + " " + (options.name_target ? target : temp), errno);
    }
    const int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      errno = err;
    }
    return fd;
  });
}

AtomicFile::AtomicFile(UniqueFd fd, UniqueFd lock, std::string temp, std::string target, AtomicFileOptions options)
    : fd_(std::move(fd)),
      lock_(std::move(lock)),
      temp_(std::move(temp)),
      target_(std::move(target)),
      options_(options) {}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : fd_(std::move(o.fd_)),
      lock_(std::move(o.lock_)),
      temp_(std::exchange(o.temp_, std::string())),
      target_(std::move(o.target_)),
      options_(o.options_),
      closed_(o.closed_) {}

AtomicFile::~AtomicFile() {
  fd_.Reset();
  if (!temp_.empty()) {
    // A name that another file took meanwhile is not ours to remove.
    if (Holds(temp_)) ::unlink(temp_.c_str());
    if (options_.transient) TransientGone(temp_);
  }
  lock_.Reset();
}

bool AtomicFile::Holds(const std::string& path) const {
  struct stat mine, there;
  return ::fstat(lock_.get(), &mine) == 0 && ::lstat(path.c_str(), &there) == 0 && S_ISREG(there.st_mode) &&
         there.st_dev == mine.st_dev && there.st_ino == mine.st_ino;
}

Error AtomicFile::Write(std::string_view data) { return WriteAll(fd_.get(), data, Shown()); }

Error AtomicFile::Close() {
  if (closed_) return Error();
  // A close that failed once leaves nothing fit to be renamed into place.
  if (!fd_.valid()) return Error::Errno("close", Shown(), EBADF);
  if (::fsync(fd_.get()) != 0) return Error::Errno("sync", Shown(), errno);
  if (::close(fd_.Release()) != 0) return Error::Errno("close", Shown(), errno);
  closed_ = true;
  return Error();
}

Error AtomicFile::Replaced() const {
  if (options_.name_target) {
    return Error::Msg("rename " + target_ + ": the file written for it was replaced by another file");
  }
  return Error::Msg("rename " + temp_ + " " + target_ + ": " + temp_ + " was replaced by another file");
}

Error AtomicFile::Rename() {
  // Whoever can write to the directory can rename a file of their own onto
  // the fresh name at any moment; what is published is only ever the file
  // this descriptor wrote.
  if (!Holds(temp_)) return Replaced();
  // The target is the operation's own until the operation has returned, and
  // is reported before the rename: one that ends the operation right after
  // it must not leave the new file behind.
  if (options_.transient) TransientMade(target_);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    if (options_.transient) TransientGone(target_);
    return Error::Errno("rename", options_.name_target ? target_ : temp_ + " " + target_, err);
  }
  if (options_.transient) TransientGone(temp_);
  // Another file renamed onto the fresh name between the check and the
  // rename was published in this one's place: said, not passed for ours.
  const bool ours = Holds(target_);
  temp_.clear();
  lock_.Reset();
  if (!ours) {
    if (options_.transient) TransientGone(target_);
    return Replaced();
  }
  return Error();
}

Error AtomicFile::Commit() {
  ZOL_TRY(Close());
  ZOL_TRY(Rename());
  // The rename is durable only once the directory entry is on disk; a
  // directory that cannot be flushed is reported as a file that cannot be.
  return SyncDir(DirName(target_));
}

Result<AtomicFile*> AtomicFileGroup::Add(Result<AtomicFile> file, std::string context) {
  if (!file.ok()) return file.error();
  files_.push_back({std::make_unique<AtomicFile>(std::move(*file)), "", std::move(context)});
  return files_.back().file.get();
}

Result<AtomicFile*> AtomicFileGroup::Create(const std::string& target, mode_t mode, AtomicFileOptions options,
                                            std::string context) {
  return Add(AtomicFile::Create(target, mode, options), std::move(context));
}

Result<AtomicFile*> AtomicFileGroup::Link(const std::string& source, const std::string& target,
                                         AtomicFileOptions options, std::string context) {
  return Add(AtomicFile::Link(source, target, options), std::move(context));
}

void AtomicFileGroup::Remove(const std::string& target, std::string context) {
  removals_.push_back({nullptr, target, std::move(context)});
}

Error AtomicFileGroup::Commit() {
  // Every file's data is on disk before the first rename, and a file whose
  // fresh name another took publishes none of the group.
  for (const Entry& e : files_) ZOL_TRY(e.InContext(e.file->Close()));
  for (const Entry& e : files_) {
    if (!e.file->Holds(e.file->temp_path())) return e.InContext(e.file->Replaced());
  }
  // The order is what a reader may find between the renames. The file added
  // first is the one the others are for (the package they vouch for, the
  // registry whose previous text the backup keeps), and it is renamed last:
  // until then a reader finds the previous package beside new sidecars, or
  // beside none, and its check fails; once it is there, everything that
  // vouches for it is there too. A reader never finds the package without
  // its sidecars, which an install would take unchecked with a warning, or
  // with the previous ones. A stale sidecar goes first of all, while the
  // previous package still has the others beside it.
  for (const Entry& e : removals_) {
    RemoveStaleTemps(e.target);
    if (::unlink(e.target.c_str()) != 0 && errno != ENOENT) {
      return e.InContext(Error::Errno("remove", e.target, errno));
    }
  }
  std::vector<std::string> dirs;
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
    ZOL_TRY(it->InContext(it->file->Rename()));
    const std::string dir = DirName(it->file->target());
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  // One flush per directory, after the last rename: a journaling file
  // system puts the renames of one directory on disk in the order they were
  // made.
  for (const std::string& dir : dirs) ZOL_TRY(SyncDir(dir));
  return Error();
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  ZOL_ASSIGN_OR_RETURN(AtomicFile file, AtomicFile::Create(path, mode));
  ZOL_TRY(file.Write(data));
  return file.Commit();
}

}  // namespace util
