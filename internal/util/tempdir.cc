/*
 * Makes uniquely named temporary directories and removes them when their TempDir goes away. MakeIn
 * tries random decimal suffixes after parent and prefix, up to 10000 times, creating each
 * candidate with mkdir 0700. It retries only on EEXIST, and records each new directory with
 * TransientMade. Remove deletes the tree and calls TransientGone only if that succeeded. The
 * destructor and move assignment both go through Remove and warn on failure, while Release hands
 * the path out so nothing removes it.
 */
#include "internal/util/tempdir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "internal/util/files.h"
#include "internal/util/log.h"
#include "internal/util/transient.h"
#include "internal/util/unique_name.h"

namespace util {

std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

Result<TempDir> TempDir::Make(std::string_view prefix) { return MakeIn(TempRoot(), prefix); }

Result<TempDir> TempDir::MakeIn(const std::string& parent, std::string_view prefix) {
  std::string start = parent;
  // A slash is added only when missing, so an empty parent gives "/" followed by the prefix.
  if (start.empty() || start.back() != '/') start += '/';
  start += prefix;
  std::optional<Result<TempDir>> made =
      TakeRandomName(start, RandomPart::kDecimal, 10000, [](const std::string& path) -> std::optional<Result<TempDir>> {
        if (::mkdir(path.c_str(), 0700) != 0) {
          if (errno == EEXIST) return std::nullopt;
          return Error::Errno("mkdir", path, errno);
        }
        TransientMade(path);
        return TempDir(path);
      });
  if (made.has_value()) return std::move(*made);
  // This is reached only when every try hit an existing name.
  return Error::Errno("mkdir", parent + "/" + std::string(prefix) + "*", EEXIST);
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    // A copy is needed because Remove clears path_ before the warning could print it.
    const std::string path = path_;
    if (Error e = Remove(); !e.ok()) Warn("remove temporary directory %s: %v", path, e);
    path_ = std::move(o.path_);
    // Clearing the source's path stops its destructor from removing the directory that now belongs
    // to this object.
    o.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  // Nobody else would ever remove it: say so rather than leave it silently.
  const std::string path = path_;
  if (Error e = Remove(); !e.ok()) Warn("remove temporary directory %s: %v", path, e);
}

std::string TempDir::Release() { return std::exchange(path_, std::string()); }

Error TempDir::Remove() {
  if (path_.empty()) return Error();
  Error e = RemoveAll(path_);
  if (e.ok()) TransientGone(path_);
  // The path is cleared even when removal fails, so a later Remove or the destructor does not try
  // again.
  path_.clear();
  return e;
}

}  // namespace util
