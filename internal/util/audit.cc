#include "internal/util/audit.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/util/command_policy.h"
#include "internal/util/fd.h"
#include "internal/util/files.h"
#include "internal/util/json_reader.h"
#include "internal/util/json_writer.h"
#include "internal/util/log.h"
#include "internal/util/paths.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "internal/util/timefmt.h"

namespace util {

namespace {

// The open audit file, or -1; opened once by the dispatcher, never closed.
int g_audit_fd = -1;
// Never destroyed: records may be written until the very end of the process.
std::string& AuditPath() {
  static auto* path = new std::string;
  return *path;
}

// Already append-only (the usual case from the second command on): starting
// chattr again would only set what is set, at the price of a fork and exec on
// every invocation. When the flag cannot be read, chattr decides as before.
bool CarriesAppendOnly(int fd) {
  int flags = 0;
  return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
}

void MarkAppendOnly(int fd, const std::string& path) {
  if (CarriesAppendOnly(fd)) return;
  auto chattr = LookPath("chattr");
  if (!chattr.ok()) return;
  Command cmd;
  cmd.path = *chattr;
  cmd.args = {"+a", path};
  cmd.stdin_mode = Stdio::kNull;
  cmd.stdout_mode = Stdio::kNull;
  cmd.stderr_mode = Stdio::kNull;
  if (Error err = RunProcess(cmd); !err.ok()) {
    Warn("audit: chattr +a %s: %v (append-only protection unavailable)", path, err);
  }
}

// The daemon's own default, which it writes when its configuration names no
// log_file.
constexpr const char kAuditDaemonLog[] = "/var/log/audit/audit.log";

// The file the kernel audit daemon's configuration `conf` makes it write,
// "" when there is no such configuration.
std::string AuditDaemonLog(const std::string& conf) {
  auto text = ReadFile(conf, O_NOFOLLOW, 1 << 20);
  if (!text.ok()) return "";
  std::string log_file = kAuditDaemonLog;
  for (std::string_view rest = *text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || TrimSpace(line).starts_with("#")) continue;
    if (TrimSpace(line.substr(0, eq)) == "log_file") log_file = std::string(TrimSpace(line.substr(eq + 1)));
  }
  return log_file;
}

bool SameFile(const std::string& a, const std::string& b) {
  if (CleanPath(a) == CleanPath(b)) return true;
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Whether the open audit file holds records of zol-cli's alone, judged by
// its first line: a JSON object, or the start of one of our records that a
// full disk cut short. An empty file is anyone's to begin.
bool HoldsOurRecords(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return true;
  // The append descriptor cannot be read: the same file, opened again.
  UniqueFd in(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return false;
  // The usual case, a file of our records, is told by its first bytes,
  // without the buffer below: every command opens this file.
  constexpr std::string_view kRecordStart = R"({"event":")";
  char start[kRecordStart.size()];
  if (::pread(in.get(), start, sizeof start, 0) == static_cast<ssize_t>(sizeof start) &&
      std::string_view(start, sizeof start) == kRecordStart) {
    return true;
  }
  // Far longer than any record we write: a longer first line is not ours.
  std::string head(64 * 1024, '\0');
  const ssize_t n = ::pread(in.get(), head.data(), head.size(), 0);
  if (n <= 0) return false;
  head.resize(static_cast<size_t>(n));
  const size_t nl = head.find('\n');
  if (nl == std::string::npos && static_cast<size_t>(st.st_size) > head.size()) return false;
  const std::string_view line = std::string_view(head).substr(0, nl);
  if (line.starts_with(kRecordStart)) return true;
  auto v = json::Parse(line);
  return v.ok() && v->type == json::Type::kObject;
}

Error NotOurs(const std::string& path, std::string_view why) {
  return Error::Msg(path + " belongs to another program (" + std::string(why) +
                    "): set DRAV_AUDIT_DIR to a directory of zol-cli's own");
}

}  // namespace

Error OpenAuditTrail(const std::string& dir, const std::string& auditd_conf) {
  ZOL_TRY(MkdirAll(dir, 0750));
  std::string path = JoinPath(dir, "audit.log");
  // Checked before the open, which would create the daemon's file.
  if (const std::string daemon_log = AuditDaemonLog(auditd_conf); !daemon_log.empty() && SameFile(path, daemon_log)) {
    return NotOurs(path, "the kernel audit daemon's log_file in " + auditd_conf);
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
  if (!fd.valid()) return Error::Errno("open", path, errno);
  // Another program's log stays as it is: no record appended, no attribute
  // set that would stop its owner rotating or truncating it.
  if (!HoldsOurRecords(fd.get())) return NotOurs(path, "its first line is not a zol-cli record");
  if (g_audit_fd >= 0) ::close(g_audit_fd);
  g_audit_fd = fd.Release();
  AuditPath() = path;
  MarkAppendOnly(g_audit_fd, path);
  return Error();
}

Error InitAudit(const std::string& dir) { return OpenAuditTrail(dir, "/etc/audit/auditd.conf"); }

std::string CurrentUser() {
  for (const char* name : {"USER", "LOGNAME"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return Sprintf("uid=%u", static_cast<unsigned>(::getuid()));
}

std::string EncodeAuditEvent(const AuditEvent& ev) {
  JsonWriter w;
  w.BeginObject();
  w.Field("event", ev.Event);
  w.Field("timestamp", ev.Timestamp);
  w.Field("user", ev.User);
  if (!ev.PkgName.empty()) w.Field("pkg_name", ev.PkgName);
  if (!ev.Version.empty()) w.Field("version", ev.Version);
  if (!ev.InstallPath.empty()) w.Field("install_path", ev.InstallPath);
  if (!ev.RuntimeID.empty()) w.Field("runtime_id", ev.RuntimeID);
  if (ev.ExitCode.has_value()) w.Field("exit_code", *ev.ExitCode);
  w.EndObject();
  std::string line = w.Take();
  line += '\n';
  return line;
}

namespace {

// Whether the audit file's last byte is anything but a line feed: a record
// that a full disk cut short. The append descriptor cannot be read, so the
// same file is opened again through it.
bool EndsTorn(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
  UniqueFd in(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
  char last = '\n';
  return in.valid() && ::pread(in.get(), &last, 1, st.st_size - 1) == 1 && last != '\n';
}

}  // namespace

void WriteAudit(AuditEvent ev) {
  ev.Timestamp = FormatRFC3339(NowUTC());
  if (ev.User.empty()) ev.User = CurrentUser();
  std::string line = EncodeAuditEvent(ev);
  if (g_audit_fd < 0) return;
  // The file is append-only: a torn record stays for ever. The next one
  // starts on a line of its own, so only the torn line fails to parse.
  if (EndsTorn(g_audit_fd)) line.insert(0, 1, '\n');
  // One write: a second one after a short write would glue the rest of this
  // record onto whatever another writer appended in between.
  ssize_t n;
  do {
    n = ::write(g_audit_fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(line.size())) return;
  const Error err = n < 0 ? Error::Errno("write", AuditPath(), errno)
                          : Error::Msg(Sprintf("write %s: short write (%zd of %zu bytes)", AuditPath().c_str(), n,
                                               line.size()));
  std::string msg = "audit write failed: " + err.message() + "\n";
  ssize_t ignored = ::write(2, msg.data(), msg.size());
  (void)ignored;
}

void RecordInstall(const std::string& name, const std::string& version, const std::string& install_path) {
  AuditEvent ev;
  ev.Event = "PKG_INSTALL";
  ev.PkgName = name;
  ev.Version = version;
  ev.InstallPath = install_path;
  WriteAudit(std::move(ev));
}

void RecordUninstall(const std::string& name, const std::string& version) {
  AuditEvent ev;
  ev.Event = "PKG_UNINSTALL";
  ev.PkgName = name;
  ev.Version = version;
  WriteAudit(std::move(ev));
}

void RecordRun(const std::string& name, const std::string& version, const std::string& runtime_id) {
  AuditEvent ev;
  ev.Event = "PKG_RUN";
  ev.PkgName = name;
  ev.Version = version;
  ev.RuntimeID = runtime_id;
  WriteAudit(std::move(ev));
}

void RecordRuntimeCreate(const std::string& name, const std::string& runtime_id) {
  AuditEvent ev;
  ev.Event = "RUNTIME_CREATE";
  ev.PkgName = name;
  ev.RuntimeID = runtime_id;
  WriteAudit(std::move(ev));
}

void RecordRuntimeDestroy(const std::string& name, const std::string& runtime_id, int exit_code) {
  AuditEvent ev;
  ev.Event = "RUNTIME_DESTROY";
  ev.PkgName = name;
  ev.RuntimeID = runtime_id;
  ev.ExitCode = exit_code;
  WriteAudit(std::move(ev));
}

}  // namespace util
