// Files that appear at their paths whole or not at all. Each is made under a
// fresh name beside its path (never through a link), written only through
// the descriptor that made it, flushed, renamed over the path, and the
// directory is flushed so that the rename outlives a crash. Dropped without
// being published, the new file is removed. A file that another user puts at
// the fresh name meanwhile is never published in its place.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.h"
#include "internal/util/fd.h"

namespace util {

struct AtomicFileOptions {
  // Errors name the target alone ("open TARGET", "rename TARGET"), for a
  // caller whose reader knows nothing of the file beside it.
  bool name_target = false;
  // The file beside, and once renamed the target, are reported as the
  // operation's own (util/transient.h), so an interrupted operation leaves
  // neither behind.
  bool transient = false;
};

class AtomicFile {
 public:
  // Creates ".<base>.tmpN" beside `target` (O_EXCL|O_NOFOLLOW, `mode` before
  // the umask). Errors name the new file ("open TMP: reason"), or the target
  // as options say.
  static Result<AtomicFile> Create(const std::string& target, mode_t mode, AtomicFileOptions options = {});
  // Gives the existing file `source` the fresh name beside `target` by a
  // hard link, so that it is published without a byte written (a full disk
  // does not stop it). Its descriptor is read-only. Errors: "link SOURCE
  // TMP: reason" (a file system without hard links, another device), or
  // the open of the new name.
  static Result<AtomicFile> Link(const std::string& source, const std::string& target,
                                 AtomicFileOptions options = {});

  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // The one descriptor through which the file is written (streams go
  // straight to it); valid until Close().
  int fd() const { return fd_.get(); }
  const std::string& temp_path() const { return temp_; }
  const std::string& target() const { return target_; }

  // Appends data ("write TMP: reason").
  Error Write(std::string_view data);
  // Flushes and closes the file ("sync" or "close TMP: reason"), for a
  // caller that tells a failed write-out from a failed rename; Commit() does
  // it when it has not been done.
  Error Close();
  // Flushes and closes the file, renames it over the target and flushes the
  // directory: "sync", "close" or "rename TMP TARGET: reason". A fresh name
  // that no longer holds this file (another was renamed onto it) fails
  // "rename TMP TARGET: TMP was replaced by another file" ("rename TARGET:
  // the file written for it was replaced by another file" when naming the
  // target) and nothing is renamed; the same failure is reported when the
  // other file lands in the instant between that check and the rename, and
  // is found at the target after it. Otherwise on failure the file is removed
  // and the target is as it was, except when only the directory's flush
  // fails ("sync DIR: reason"): the new file is then in place but may not
  // outlive a crash.
  Error Commit();

 private:
  friend class AtomicFileGroup;
  AtomicFile(UniqueFd fd, UniqueFd lock, std::string temp, std::string target, AtomicFileOptions options);
  // The fresh name for `target` made by `make`, which creates the file at
  // the name it is given and returns its descriptor (-1 and errno
  // otherwise; EEXIST tries another name).
  template <typename Make>
  static Result<AtomicFile> Beside(const std::string& target, AtomicFileOptions options, const Make& make);
  // How errors name the file.
  const std::string& Shown() const { return options_.name_target ? target_ : temp_; }
  // Whether `path` names this file, links not followed.
  bool Holds(const std::string& path) const;
  // Renames the closed file over its target, unless its fresh name holds
  // another file now; after the rename the target must hold this one.
  Error Rename();
  Error Replaced() const;
  UniqueFd fd_;
  // The file's lock, on a descriptor of its own held through the rename
  // (see RemoveStaleTemps); also what tells this file from another.
  UniqueFd lock_;
  std::string temp_;
  std::string target_;
  AtomicFileOptions options_;
  bool closed_ = false;
};

// Files that belong together, published as one: a package with its checksum
// and signature, the registry with its backup. Each is an AtomicFile; Commit
// flushes them all, renames them from the last added to the first, and
// flushes each directory once, after the last rename. Dropped uncommitted,
// the group removes every file it made and publishes nothing.
class AtomicFileGroup {
 public:
  AtomicFileGroup() = default;
  AtomicFileGroup(const AtomicFileGroup&) = delete;
  AtomicFileGroup& operator=(const AtomicFileGroup&) = delete;

  // A new file for `target`, as AtomicFile::Create makes it; it stays the
  // group's, and the pointer valid, as long as the group. Commit's errors
  // for this file are wrapped with `context` when it is not empty.
  Result<AtomicFile*> Create(const std::string& target, mode_t mode, AtomicFileOptions options = {},
                             std::string context = {});
  // An existing file for `target`, as AtomicFile::Link makes it.
  Result<AtomicFile*> Link(const std::string& source, const std::string& target, AtomicFileOptions options = {},
                           std::string context = {});
  // `target` goes when the group is published, before any rename: a
  // sidecar of an earlier version that no file of this group replaces, and
  // with it what killed writers of it left (RemoveStaleTemps).
  void Remove(const std::string& target, std::string context = {});

  // Flushes and closes every file, removes what Remove() named ("remove
  // PATH: reason"), renames the files over their targets from the last added
  // to the first, then flushes their directories. The errors are the
  // files' own (see AtomicFile::Commit). A failure leaves what was renamed
  // before it in place.
  Error Commit();

 private:
  struct Entry {
    std::unique_ptr<AtomicFile> file;  // null for a removal
    std::string target;
    std::string context;
    Error InContext(Error e) const { return context.empty() ? e : e.Wrap(context); }
  };
  Result<AtomicFile*> Add(Result<AtomicFile> file, std::string context);
  std::vector<Entry> files_;
  std::vector<Entry> removals_;
};

// Removes the files that killed writers of `target` left beside it. Every
// AtomicFile holds its own file locked until it is renamed into place, so a
// live writer's file is never taken; a failed removal is a warning naming the
// path. AtomicFile::Create calls it before making its own.
void RemoveStaleTemps(const std::string& target);

// Whether `name` has the form of an AtomicFile's temporary for a target
// named `base`: ".BASE.tmpN", N decimal digits.
bool IsTempName(std::string_view name, std::string_view base);
// Removes the regular file at `path` unless a writer holds it locked (the
// test RemoveStaleTemps makes of each temporary); a failed removal is a
// warning naming the path.
void RemoveIfUnheld(const std::string& path);

// Writes data to path through an AtomicFile created with `mode`.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace util
