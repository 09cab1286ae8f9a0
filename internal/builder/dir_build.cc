// The directory source: a plain tree copied under "files", every symbolic link
// replaced by the file it points to.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "internal/builder/builder.h"
#include "internal/builder/pack.h"
#include "internal/builder/validate.h"
#include "internal/util/beneath.h"
#include "internal/util/copy_tree.h"
#include "internal/util/fd.h"
#include "internal/util/files.h"
#include "internal/util/paths.h"
#include "internal/util/strings.h"
#include "internal/util/tempdir.h"

namespace builder {

namespace {

const char* KindName(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO: return "named pipe";
    case S_IFSOCK: return "socket";
    case S_IFCHR: return "character device";
    case S_IFBLK: return "block device";
    default: return "special file";
  }
}

util::Error Refusal(const std::string& path, mode_t mode) {
  return util::Error::Msg(util::Sprintf("cannot copy %s: it is a %s", path.c_str(), KindName(mode)));
}

// Every link is replaced by the file it names; the build directory is left
// out, for a source that holds the temporary directory.
util::CopyTreeOptions CopyOptions(const struct stat& skip) {
  util::CopyTreeOptions options;
  options.follow_links = true;
  options.skip_dir = [skip](const struct stat& st) { return st.st_dev == skip.st_dev && st.st_ino == skip.st_ino; };
  options.refuse = Refusal;
  return options;
}

util::Error CopySource(const std::string& src, const std::string& files, const struct stat& skip) {
  ZOL_ASSIGN_OR_RETURN(util::Root root, util::Root::Open(files));
  return util::CopyTree(src, root, CopyOptions(skip));
}

bool MayWriteAnywhere() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  return ::syscall(SYS_capget, &header, data) == 0 && (data[0].effective & (1u << CAP_DAC_OVERRIDE)) != 0;
}

// Whether the directory `path`, or the nearest of its parents that exists,
// lies inside one of the planned directories.
bool Inside(const std::string& path, const util::TreeCopyPlan& plan) {
  std::string p = path;
  util::UniqueFd dir(::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  while (!dir.valid()) {
    if (errno != ENOENT || p == "/" || p == ".") return true;  // unsure: as if inside
    p = util::DirName(p);
    dir.Reset(::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  for (;;) {
    struct stat st, up;
    if (::fstat(dir.get(), &st) != 0) return true;
    for (const auto& [dev, ino] : plan.dirs) {
      if (st.st_dev == dev && st.st_ino == ino) return true;
    }
    util::UniqueFd parent(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid() || ::fstat(parent.get(), &up) != 0) return true;
    if (up.st_dev == st.st_dev && up.st_ino == st.st_ino) return false;  // the root
    dir = std::move(parent);
  }
}

// Whether packing the plan gives the members a packed copy would hold
// (pkgfmt::CopiedTree): the process may make entries in any directory, as
// the copy must in one without write permission; "files" gives its new
// entries nothing of its own (no set-group-id bit, no default ACL) and got
// the bits it asked for; and the output directory lies outside the source,
// so that nothing the build writes or removes there is read as the source.
bool CopyNeedless(const std::string& files, mode_t umask, const util::TreeCopyPlan& plan, const std::string& output) {
  struct stat st;
  if (!MayWriteAnywhere() || ::lstat(files.c_str(), &st) != 0) return false;
  if ((st.st_mode & 07777) != (0755 & ~umask)) return false;
  if (::getxattr(files.c_str(), "system.posix_acl_default", nullptr, 0) >= 0 || (errno != ENODATA && errno != ENOTSUP)) {
    return false;
  }
  return !Inside(output, plan);
}

}  // namespace

util::Error BuildFromDir(const std::string& src, const std::string& output, const std::string& id_in,
                         const std::string& name, const std::string& version, const std::string& arch,
                         const std::string& base, const std::string& command,
                         const std::string& signing_key_path) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0 && errno == ENOENT) {
    return util::Error::Msg(util::Sprintf("source directory %s does not exist", src.c_str()));
  }
  std::string id = id_in.empty() ? "com.calderim." + name : id_in;
  // The file name is settled before any work, so a bad name writes nothing.
  ZOL_ASSIGN_OR_RETURN(BuildStart build, StartBuild(output, id, version, arch, base, "zol-build-dir-"));
  const std::string& dir = build.tmp.path();
  const std::string& files = build.files;
  struct stat self;
  if (::lstat(dir.c_str(), &self) != 0) return util::Error::Errno("stat", dir, errno).Wrap("create temp build dir");
  // The copy is planned first, so its failures come first, and made only
  // where its members could differ from the plan's; otherwise the files are
  // read from the source once, as they are packed.
  ZOL_ASSIGN_OR_RETURN(util::TreeCopyPlan plan, util::PlanTreeCopy(src, CopyOptions(self)), "copy files");
  const mode_t umask = ::umask(0);
  ::umask(umask);
  std::optional<pkgfmt::CopiedTree> copied;
  if (CopyNeedless(files, umask, plan, output)) {
    copied.emplace(pkgfmt::CopiedTree{"files", src, std::move(plan), umask, Refusal, {}});
  } else {
    ZOL_TRY(CopySource(src, files, self), "copy files");
  }

  pkgfmt::Manifest m = GenerateManifest(id, name, version, arch, base);
  m.Entry.Command = command;
  m.Description = src;
  m.Build.SourceType = "dir";
  m.Build.OriginalPackage = "manual";
  ZOL_TRY(WriteZOLManifest(dir, m));
  ZOL_TRY(util::MkdirAllDurable(output, 0755), "create output dir");
  util::Error e = PackZOL(dir, build.pkg_path, signing_key_path, copied ? &*copied : nullptr);
  if (copied && !copied->failure.ok()) return copied->failure.Wrap("copy files");
  return e.Wrap("pack zol");
}

}  // namespace builder
