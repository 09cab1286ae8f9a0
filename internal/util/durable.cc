#include "internal/util/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/util/fd.h"

namespace util {

Error SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::Errno("open", dir, errno);
  if (::fsync(fd.get()) != 0) return Error::Errno("sync", dir, errno);
  return Error();
}

Error SyncFileSystem(const std::string& path) {
  // O_PATH would do for the file system, but syncfs wants a real open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Error::Errno("open", path, errno);
  if (::syncfs(fd.get()) != 0) return Error::Errno("sync", path, errno);
  return Error();
}

}  // namespace util
