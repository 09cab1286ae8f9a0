/*
 * Wraps the C library's mkdir and rmdir so that directories marked by MakeFakeHierarchy act like
 * control groups, while any other path goes straight to the real calls found with
 * dlsym(RTLD_NEXT). A new directory whose parent carries the mark gets a copy of that mark and one
 * empty file per listed name. Removing a marked directory first refuses with EBUSY when it still
 * lists a process or holds a subdirectory, and otherwise unlinks its files so the real rmdir finds
 * it empty.
 */
#include "internal/runtime/fake_cgroupfs.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/runtime/proc_text.h"
#include "internal/testing/files.h"
#include "internal/util/paths.h"

namespace testutil {

namespace {

// Names the control files of a fake hierarchy's groups, one per line; a
// group carries it too, so that groups nest.
constexpr const char* kMark = ".fake-cgroupfs";

bool IsFake(const std::string& dir) { return ::access((dir + "/" + kMark).c_str(), F_OK) == 0; }

void Touch(const std::string& path, const std::string& text = "") {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

// Gives a group just made in a fake hierarchy its control files.
void FillGroup(const std::string& dir) {
  const std::string parent = util::DirName(dir);
  if (!IsFake(parent)) return;
  // Copying the parent's mark lets groups nest; "cgroup.procs\ncpu.shares\n" gives the child both
  // files, empty.
  const std::string mark = Slurp(parent + "/" + kMark);
  Touch(dir + "/" + kMark, mark);
  for (const std::string& f : runtime::SplitLines(mark)) {
    if (!f.empty()) Touch(dir + "/" + f);
  }
}

// 0 when the group may go (its files are then gone), else the kernel's errno.
int EmptyGroup(const std::string& dir) {
  if (!Slurp(dir + "/cgroup.procs").empty()) return EBUSY;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno;
  std::vector<std::string> files;
  bool has_group = false;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // lstat keeps a symlink to a directory from counting as a group.
    if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) has_group = true;
    files.push_back(name);
  }
  ::closedir(d);
  // Checked before any unlink, so a refused group keeps every file.
  if (has_group) return EBUSY;
  for (const std::string& f : files) ::unlink((dir + "/" + f).c_str());
  return 0;
}

}  // namespace

void MakeFakeHierarchy(const std::string& dir, const std::vector<std::string>& files) {
  std::string mark = "cgroup.procs\n";
  for (const std::string& f : files) mark += f + "\n";
  Spit(dir + "/" + kMark, mark);
  Touch(dir + "/cgroup.procs");
}

}  // namespace testutil

extern "C" int mkdir(const char* path, mode_t mode) noexcept {
  using Mkdir = int (*)(const char*, mode_t);
  static const Mkdir real = reinterpret_cast<Mkdir>(::dlsym(RTLD_NEXT, "mkdir"));
  const int rc = real(path, mode);
  if (rc == 0) {
    // FillGroup's own calls may set errno; the caller sees only the real mkdir's.
    const int saved = errno;
    testutil::FillGroup(path);
    errno = saved;
  }
  return rc;
}

extern "C" int rmdir(const char* path) noexcept {
  using Rmdir = int (*)(const char*);
  static const Rmdir real = reinterpret_cast<Rmdir>(::dlsym(RTLD_NEXT, "rmdir"));
  // The mark lies inside each group, so this tests the directory itself, the hierarchy's top
  // included.
  if (testutil::IsFake(path)) {
    if (int err = testutil::EmptyGroup(path); err != 0) {
      errno = err;
      return -1;
    }
  }
  return real(path);
}
