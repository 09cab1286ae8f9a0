#include "internal/db/installed.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "internal/util/atomic_file.h"
#include "internal/util/disk.h"
#include "internal/util/fd.h"
#include "internal/util/files.h"
#include "internal/util/json_reader.h"
#include "internal/util/json_writer.h"
#include "internal/util/paths.h"
#include "internal/util/strings.h"

namespace db {

namespace json = util::json;

namespace {

util::Error DecodeApp(const json::Value& v, const std::string& path, InstalledApp& app) {
  return json::DecodeObject(
      v, "InstalledApp", path,
      {
          json::Bind("id", app.ID),
          json::Bind("name", app.Name),
          json::Bind("version", app.Version),
          json::Bind("arch", app.Arch),
          json::Bind("base", app.Base),
          json::Bind("kind", app.Kind),
          json::Bind("install_path", app.InstallPath),
          json::Bind("status", app.Status),
          json::Bind("installed_at", app.InstalledAt),
      });
}

// The file a save replaces: the registry path itself, or what it links to, so
// an administrator's symbolic link keeps pointing at the registry.
std::string SaveTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

// Stages the new registry text for `target` in `out`: a new file beside it,
// renamed over the old one when the group is published. `old` is the
// previous file's status, when there was one, whose mode (and, where
// permitted, owner) the new file keeps.
util::Error StageRegistry(util::AtomicFileGroup& out, const std::string& target, std::string_view data,
                          const struct stat* old) {
  ZOL_ASSIGN_OR_RETURN(util::AtomicFile * file, out.Create(target, 0640));
  if (old != nullptr) {
    if (::fchmod(file->fd(), old->st_mode & 07777) != 0) return util::Error::Errno("chmod", file->temp_path(), errno);
    // Only root can give a file away; anyone else keeps their own file.
    if (::fchown(file->fd(), old->st_uid, old->st_gid) != 0 && errno != EPERM) {
      return util::Error::Errno("chown", file->temp_path(), errno);
    }
  }
  return file->Write(data);
}

// Stages the backup of the registry file `source` at `backup` in `out`. The
// file itself is linked beside the backup: no byte is written, so a full
// disk costs no backup, and the previous backup stays whole until the new
// one replaces it. The save puts a new file in the registry's place and
// leaves the linked one alone. Where no link can be made (the registry
// linked from another file system, say) the bytes are copied.
util::Error StageBackup(util::AtomicFileGroup& out, const std::string& source, const std::string& backup) {
  const util::AtomicFileOptions options{.name_target = true};
  if (out.Link(source, backup, options, "write backup").ok()) return util::Error();
  util::Result<std::string> prev = util::ReadFile(source);
  if (!prev.ok()) return prev.error().Wrap("read backup source");
  ZOL_ASSIGN_OR_RETURN(util::AtomicFile * file, out.Create(backup, 0640, options, "write backup"), "write backup");
  return file->Write(*prev).Wrap("write backup");
}

// The text of a registry file. A large one is read in one read into its own
// mapping, advised for huge pages: the text is touched once, whole, and
// where fresh memory is dear (as in many virtual machines) a few huge pages
// cost far less than a fault per 4 KiB. Measured on such a host (huge pages
// on request only), "list" of a 10,000-record registry took a fifth less
// time with the advice than with the same mapping unadvised, which is no
// faster than a plain read. A small file, or one that is not a plain file of
// stable size, is read as every other file is.
class RegistryText {
 public:
  RegistryText() = default;
  RegistryText(const RegistryText&) = delete;
  RegistryText& operator=(const RegistryText&) = delete;
  ~RegistryText() {
    if (map_ != MAP_FAILED) ::munmap(map_, map_size_);
  }

  util::Error Read(const std::string& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return util::Error::Errno("open", path, errno);
    struct stat st;
    constexpr off_t kLarge = 1 << 20;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kLarge &&
        static_cast<uint64_t>(st.st_size) <= kMaxRegistryBytes) {
      if (ReadMapped(fd.get(), st.st_size)) return util::Error();
      if (::lseek(fd.get(), 0, SEEK_SET) != 0) return util::Error::Errno("read", path, errno);
    }
    util::Result<std::string> data = util::ReadAll(fd.get(), path, kMaxRegistryBytes);
    if (!data.ok()) return data.error();
    str_ = std::move(*data);
    text_ = str_;
    return util::Error();
  }

  std::string_view text() const { return text_; }

 private:
  // The whole file of `size` bytes, unless it fails or proves longer (one
  // byte more is asked for to see the end): then the caller reads it again.
  bool ReadMapped(int fd, off_t size) {
    // Whole huge pages from a huge page boundary on, so that every byte of
    // the text lies in one.
    constexpr uintptr_t kHuge = util::json::kHugePage;
    const size_t want = static_cast<size_t>(size) + 1;
    const size_t span = (want + kHuge - 1) & ~(kHuge - 1);
    map_size_ = span + kHuge;
    map_ = ::mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map_ == MAP_FAILED) return false;
    char* p = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(map_) + kHuge - 1) & ~(kHuge - 1));
    ::madvise(p, span, MADV_HUGEPAGE);
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::read(fd, p + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == want) return false;
    text_ = std::string_view(p, got);
    return true;
  }

  void* map_ = MAP_FAILED;
  size_t map_size_ = 0;
  std::string str_;
  std::string_view text_;
};

}  // namespace

util::Result<std::string> EncodeApps(const std::vector<InstalledApp>& apps) {
  util::JsonWriter w("  ");
  w.BeginArray();
  for (const InstalledApp& a : apps) {
    w.BeginObject();
    w.Field("id", a.ID);
    w.Field("name", a.Name);
    w.Field("version", a.Version);
    w.Field("arch", a.Arch);
    w.Field("base", a.Base);
    w.Field("kind", a.Kind);
    w.Field("install_path", a.InstallPath);
    w.Field("status", a.Status);
    w.Field("installed_at", util::FormatRFC3339Nano(a.InstalledAt));
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

util::Result<std::vector<InstalledApp>> DecodeApps(std::string_view text) {
  std::vector<InstalledApp> apps;
  util::Result<json::Value> doc = json::ParseLazy(text);
  if (!doc.ok()) return doc.error();
  if (json::CountItems(*doc) > kMaxRecords) {
    return util::Error::Msg("registry holds more than " + std::to_string(kMaxRecords) + " records");
  }
  ZOL_TRY(json::DecodeList(*doc, "InstalledApp", "", apps, &DecodeApp));
  return apps;
}

util::Result<std::unique_ptr<Database>> LoadDB(const std::string& path) {
  std::unique_ptr<Database> db(new Database(path));
  RegistryText data;
  if (util::Error err = data.Read(path); !err.ok()) {
    if (err.Is(ENOENT)) return db;
    return err;
  }
  if (data.text().empty()) return db;
  util::Result<std::vector<InstalledApp>> apps = DecodeApps(data.text());
  if (!apps.ok()) return apps.error();
  db->apps_ = std::move(*apps);
  return db;
}

util::Error Database::Save() {
  util::Result<std::string> text = EncodeApps(apps_);
  if (!text.ok()) return text.error();
  ZOL_TRY(util::MkdirAllDurable(util::DirName(file_path_), 0755));

  struct stat old;
  const std::string target = SaveTarget(file_path_);
  bool had_file = ::stat(file_path_.c_str(), &old) == 0;
  // The new registry and the backup of the previous one are published
  // together, the backup first; a save that fails publishes neither.
  util::AtomicFileGroup out;
  util::Error e = StageRegistry(out, target, *text, had_file ? &old : nullptr);
  if (e.ok() && had_file) ZOL_TRY(StageBackup(out, target, file_path_ + ".bak"));
  if (e.ok()) e = out.Commit();
  if (e.Is(ENOSPC)) {
    // Say what it takes, so that the administrator knows how much to free.
    const std::string dir = util::DirName(target);
    util::Result<uint64_t> free_bytes = util::DiskFreeBytes(dir);
    return e.Wrap(util::Sprintf("rewriting the registry needs %zu bytes on %s, %s free", text->size(), dir.c_str(),
                                free_bytes.ok() ? std::to_string(*free_bytes).c_str() : "unknown"));
  }
  return e;
}

util::Error Database::AddApp(InstalledApp app) {
  bool replaced = false;
  for (InstalledApp& a : apps_) {
    if (a.ID == app.ID) {
      a = std::move(app);
      replaced = true;
      break;
    }
  }
  if (!replaced) apps_.push_back(std::move(app));
  return Save();
}

std::optional<InstalledApp> Database::GetApp(std::string_view id) const {
  for (const InstalledApp& a : apps_) {
    if (a.ID == id) return a;
  }
  return std::nullopt;
}

util::Error Database::RemoveApp(std::string_view id) {
  for (auto it = apps_.begin(); it != apps_.end(); ++it) {
    if (it->ID == id) {
      apps_.erase(it);
      return Save();
    }
  }
  return util::Error();
}

std::vector<InstalledApp> Database::TakeApps() {
  return std::exchange(apps_, {});
}

std::vector<InstalledApp> Database::ListApps() const {
  return apps_;
}

util::Result<DBLock> LockDB(const std::string& db_path) { return util::LockFile(db_path + ".lock"); }

}  // namespace db
