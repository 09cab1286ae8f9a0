// The audit trail: one compact JSON record per line appended to "audit.log",
// one per install, uninstall and run event. Records are never written to the
// text log, and a failed write never fails the operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/util/error.h"

namespace util {

// Creates `dir` (0750, with parents), opens "audit.log" in it for appending
// (created 0640) and, unless the file already carries the append-only flag,
// asks a "chattr" found on PATH to set it; a failed marking is only a
// warning. The error is that of the directory or the open, unwrapped; records
// are then dropped. A file that is another program's is never taken over:
// one the kernel audit daemon is configured to write, or one whose first line
// is not a record of ours, fails the open naming it and DRAV_AUDIT_DIR,
// before anything is appended or marked.
Error InitAudit(const std::string& dir);
// InitAudit with the audit daemon's configuration read from `auditd_conf`.
Error OpenAuditTrail(const std::string& dir, const std::string& auditd_conf);

void RecordInstall(const std::string& name, const std::string& version, const std::string& install_path);
void RecordUninstall(const std::string& name, const std::string& version);
void RecordRun(const std::string& name, const std::string& version, const std::string& runtime_id);
void RecordRuntimeCreate(const std::string& name, const std::string& runtime_id);
void RecordRuntimeDestroy(const std::string& name, const std::string& runtime_id, int exit_code);

// One record; the fields in the order they are written.
struct AuditEvent {
  std::string Event;
  std::string Timestamp;  // always replaced by WriteAudit
  std::string User;       // filled by WriteAudit from CurrentUser when empty
  std::string PkgName;
  std::string Version;
  std::string InstallPath;
  std::string RuntimeID;
  std::optional<int64_t> ExitCode;
};

// The record as one JSON line (with its line feed); empty texts left out,
// "exit_code" written whenever present.
std::string EncodeAuditEvent(const AuditEvent& ev);
// Completes the record and appends it to the open audit file.
void WriteAudit(AuditEvent ev);
// $USER, else $LOGNAME, else "uid=N" with the real user id.
std::string CurrentUser();

}  // namespace util
