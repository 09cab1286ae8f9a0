/*
 * Tests for the audit trail. They check how a single record is encoded and how the user name falls
 * back, then drive InitAudit and OpenAuditTrail against real temporary directories. Each opening
 * test first puts a small shell script named chattr first on PATH; the script logs its arguments
 * to a file, so the test can tell whether marking was asked for and how. Record* calls append to
 * whatever file the latest InitAudit or OpenAuditTrail opened, so every test opens its trail
 * before recording. Two tests depend on kernel features and are guarded by ZOL_REQUIRE: the
 * append-only flag, and root for a private tmpfs mount.
 */
#include "internal/util/audit.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "internal/testing/env.h"
#include "internal/util/files.h"
#include "internal/util/json_reader.h"
#include "internal/testing/files.h"
#include "internal/util/tempdir.h"
#include "internal/testing/require.h"

namespace util {
namespace {

using testutil::ScopedEnv;
using testutil::Slurp;

// The expected lines fix the key order as event, timestamp, user, pkg_name, version, install_path,
// runtime_id, exit_code. Empty strings vanish, yet exit codes 0 and -1 still appear because the
// optional is present.
TEST(AuditEvent, KeysInOrderAndEmptyValuesLeftOut) {
  struct Case {
    AuditEvent ev;
    std::string want;
  };
  // Timestamp and user are held fixed here, so only the fields passed in decide each expected
  // line.
  auto ev = [](std::string event, std::string name, std::string version, std::string path, std::string rid,
               std::optional<int64_t> code) {
    AuditEvent e;
    e.Event = std::move(event);
    e.Timestamp = "2025-03-04T09:20:30Z";
    e.User = "root";
    e.PkgName = std::move(name);
    e.Version = std::move(version);
    e.InstallPath = std::move(path);
    e.RuntimeID = std::move(rid);
    e.ExitCode = code;
    return e;
  };
  const std::string head = R"({"event":)";
  const Case cases[] = {
      {ev("PKG_INSTALL", "com.calderim.app", "1.0", "/opt/zol/apps/com.calderim.app/1.0", "", std::nullopt),
       R"({"event":"PKG_INSTALL","timestamp":"2025-03-04T09:20:30Z","user":"root","pkg_name":"com.calderim.app","version":"1.0","install_path":"/opt/zol/apps/com.calderim.app/1.0"})"
       "\n"},
      {ev("PKG_UNINSTALL", "com.calderim.base.ubuntu24.04-x86_64", "", "", "", std::nullopt),
       R"({"event":"PKG_UNINSTALL","timestamp":"2025-03-04T09:20:30Z","user":"root","pkg_name":"com.calderim.base.ubuntu24.04-x86_64"})"
       "\n"},
      {ev("RUNTIME_DESTROY", "a&b<c>", "", "", "rt-1", 0),
       R"({"event":"RUNTIME_DESTROY","timestamp":"2025-03-04T09:20:30Z","user":"root","pkg_name":"a\u0026b\u003cc\u003e","runtime_id":"rt-1","exit_code":0})"
       "\n"},
      {ev("RUNTIME_DESTROY", "x", "", "", "rt-2", -1),
       R"({"event":"RUNTIME_DESTROY","timestamp":"2025-03-04T09:20:30Z","user":"root","pkg_name":"x","runtime_id":"rt-2","exit_code":-1})"
       "\n"},
  };
  // Every expected string ends in a line feed, so the encoder's output is a complete line ready to
  // append.
  for (const auto& c : cases) EXPECT_EQ(EncodeAuditEvent(c.ev), c.want);
}

// An empty variable counts the same as an unset one (nullptr): both fall through to the next
// source.
TEST(CurrentUser, FallsBackFromUserToLognameToUid) {
  struct Case {
    const char* user;
    const char* logname;
    std::string want;
  };
  // The last resort is the real uid, not the effective one, hence getuid.
  const std::string uid = "uid=" + std::to_string(getuid());
  const Case cases[] = {
      {"alice", "bob", "alice"},
      {"", "bob", "bob"},
      {nullptr, "bob", "bob"},
      {"", "", uid},
      {nullptr, nullptr, uid},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("USER", c.user);
    env.Set("LOGNAME", c.logname);
    EXPECT_EQ(CurrentUser(), c.want);
  }
}

// A directory holding a fake "chattr" and nothing else, for PATH.
std::string FakeChattr(const std::string& dir, const std::string& body) {
  // The script is made executable so a PATH lookup for chattr finds it; the returned directory is
  // meant to be PATH on its own.
  std::string bin = dir + "/bin";
  ::mkdir(bin.c_str(), 0755);
  std::ofstream(bin + "/chattr") << "#!/bin/sh\n" << body << "\n";
  ::chmod((bin + "/chattr").c_str(), 0755);
  return bin;
}

TEST(InitAudit, RecordsWithTimestampAndUserAppendedToTheFile) {
  auto tmp = TempDir::Make("zol-test-");
  ASSERT_TRUE(tmp.ok());
  ScopedEnv env;
  env.Set("USER", "auditor");
  // The fake chattr shows how it was called.
  env.Set("PATH", FakeChattr(tmp->path(), "echo \"$@\" > " + tmp->path() + "/chattr-args").c_str());
  std::string dir = tmp->path() + "/var/audit";
  ASSERT_TRUE(InitAudit(dir).ok());
  EXPECT_EQ(Slurp(tmp->path() + "/chattr-args"), "+a " + dir + "/audit.log\n");

  RecordInstall("com.calderim.app", "1.0", "/opt/zol/apps/com.calderim.app/1.0");
  RecordUninstall("com.calderim.app", "1.0");
  RecordRun("com.calderim.app", "1.0", "rt");
  RecordRuntimeCreate("com.calderim.app", "rt");
  RecordRuntimeDestroy("com.calderim.app", "rt", 0);
  // The timestamp is whole seconds in UTC with a Z suffix; the user comes from $USER, set above.
  const std::string ts = R"("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","user":"auditor")";
  // The five records must appear in call order, one per line, and nothing else may be in the file.
  const std::regex want(
      R"(\{"event":"PKG_INSTALL",)" + ts + R"(,"pkg_name":"com.calderim.app","version":"1.0","install_path":"/opt/zol/apps/com.calderim.app/1.0"\}
\{"event":"PKG_UNINSTALL",)" + ts + R"(,"pkg_name":"com.calderim.app","version":"1.0"\}
\{"event":"PKG_RUN",)" + ts + R"(,"pkg_name":"com.calderim.app","version":"1.0","runtime_id":"rt"\}
\{"event":"RUNTIME_CREATE",)" + ts + R"(,"pkg_name":"com.calderim.app","runtime_id":"rt"\}
\{"event":"RUNTIME_DESTROY",)" + ts + R"(,"pkg_name":"com.calderim.app","runtime_id":"rt","exit_code":0\}
)");
  std::string content = Slurp(dir + "/audit.log");
  EXPECT_TRUE(std::regex_match(content, want)) << content;

  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // umask(umask(0)) reads the current mask by setting it and restoring it. Created modes are the
  // requested ones less this mask, e.g. with umask 077 the directory is 0700 and the file 0600.
  const unsigned mask = umask(umask(0));
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);
  ASSERT_EQ(::stat((dir + "/audit.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
}

TEST(InitAudit, FailedMarkingIsOnlyAWarning) {
  auto tmp = TempDir::Make("zol-test-");
  ASSERT_TRUE(tmp.ok());
  ScopedEnv env;
  // This chattr prints to both stdout and stderr, then exits with status 3.
  env.Set("PATH", FakeChattr(tmp->path(), "echo noise; echo more >&2; exit 3").c_str());
  std::string dir = tmp->path() + "/audit";

  // Descriptor 2 points at a file only while InitAudit runs, and the saved copy restores it
  // afterwards, so the warning is captured and nothing else is.
  int saved = ::dup(2);
  std::string err_path = tmp->path() + "/stderr";
  int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  Error err = InitAudit(dir);
  ::dup2(saved, 2);
  ::close(saved);

  EXPECT_TRUE(err.ok());
  // chattr's own output is discarded; only the warning line remains.
  const std::regex want(R"(\[WARN\] \S+ audit: chattr \+a )" + dir +
                        R"(/audit.log: exit status 3 \(append-only protection unavailable\)
)");
  std::string text = Slurp(err_path);
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST(InitAudit, WithoutChattrNothingIsSaidAndErrorsAreTheSystems) {
  auto tmp = TempDir::Make("zol-test-");
  ASSERT_TRUE(tmp.ok());
  ScopedEnv env;
  // The PATH directory does not exist, so no chattr is found and InitAudit still succeeds.
  env.Set("PATH", (tmp->path() + "/empty").c_str());
  EXPECT_TRUE(InitAudit(tmp->path() + "/audit").ok());

  std::string file = tmp->path() + "/file";
  std::ofstream(file) << "x";
  // The error names the path component that failed (the regular file), not the audit directory. It
  // carries the system's text without any added wrapping.
  EXPECT_EQ(InitAudit(file + "/audit").message(), "mkdir " + file + ": not a directory");
  ASSERT_EQ(::mkdir((tmp->path() + "/d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tmp->path() + "/d/audit.log").c_str(), 0755), 0);
  // A directory called audit.log passes the mkdir step and makes the open fail.
  EXPECT_EQ(InitAudit(tmp->path() + "/d").message(), "open " + tmp->path() + "/d/audit.log: is a directory");
}

// The audit directory's default is also the kernel audit daemon's. A file
// that is another program's is left byte for byte as it was: nothing
// appended, no chattr; a file of ours, or a new one, is taken as before.
TEST(InitAudit, AnotherProgramsLogIsNeverTakenOver) {
  const std::string theirs = "type=DAEMON_START msg=audit(1733990000.123:4711): op=start ver=3.0.9 res=success\n";
  const std::string ours = R"({"event":"PKG_RUN","timestamp":"2025-03-04T09:20:30Z","user":"root"})" "\n";
  struct Case {
    std::string name;
    std::optional<std::string> content;  // of audit.log before; nullopt: none
    std::string conf;                    // auditd.conf's text, with @ for the audit file's path; "": none
    std::string why;                     // in the error; "": the file is taken
  } cases[] = {
      {"auditd's records", theirs, "", "its first line is not a zol-cli record"},
      {"a binary file", std::string("\x7f" "ELF\0\0", 6), "", "its first line is not a zol-cli record"},
      {"named by auditd.conf, not yet written", std::nullopt, "# auditd\nlog_file = @\nflush = INCREMENTAL\n",
       "the kernel audit daemon's log_file in "},
      {"named by auditd.conf, holding our records", ours, "log_file=@\n", "the kernel audit daemon's log_file in "},
      {"auditd.conf naming another file", ours, "log_file = /var/log/elsewhere.log\n", ""},
      {"auditd.conf with the default log_file, not this one", ours, "flush = NONE\n", ""},
      {"our records", ours, "", ""},
      {"our first record cut short by a full disk", R"({"event":"PKG_INSTA)" "\n" + ours, "", ""},
      {"empty", "", "", ""},
      {"new", std::nullopt, "", ""},
  };
  // Each case gets its own temporary directory, PATH and configuration file, so no state carries
  // over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tmp = TempDir::Make("zol-test-");
    ASSERT_TRUE(tmp.ok());
    const std::string dir = tmp->path() + "/audit";
    const std::string file = dir + "/audit.log";
    const std::string calls = tmp->path() + "/chattr-calls";
    ScopedEnv env;
    env.Set("PATH", FakeChattr(tmp->path(), "echo \"$@\" >> " + calls).c_str());
    // The directory is made ahead of time so the prior content can be written before the open.
    ASSERT_TRUE(EnsureDir(dir).ok());
    if (c.content) testutil::Spit(file, *c.content);
    // When c.conf is empty this path is still passed, but no file exists at it.
    const std::string conf = tmp->path() + "/auditd.conf";
    if (!c.conf.empty()) {
      std::string text = c.conf;
      // Only the first @ is replaced with the audit file's full path.
      if (const size_t at = text.find('@'); at != std::string::npos) text.replace(at, 1, file);
      testutil::Spit(conf, text);
    }

    Error err = OpenAuditTrail(dir, conf);
    // A record is attempted even after a refused open, to prove that a refusal appends nothing.
    RecordInstall("com.calderim.app", "1.0", "/opt/zol/apps/com.calderim.app/1.0");
    if (c.why.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
      const std::string after = Slurp(file);
      // When the file is taken, its earlier content survives as an exact prefix and the new record
      // follows it.
      EXPECT_EQ(after.substr(0, c.content.value_or("").size()), c.content.value_or(""));
      EXPECT_NE(after.find("PKG_INSTALL"), std::string::npos) << after;
      EXPECT_EQ(Slurp(calls), "+a " + file + "\n");
      continue;
    }
    // rfind(..., 0) == 0 tests for a prefix: the message starts with the file's path and the
    // reason. For the configuration cases the path of the configuration file follows the reason.
    EXPECT_EQ(err.message().rfind(file + " belongs to another program (" + c.why, 0), 0u) << err.message();
    EXPECT_TRUE(err.message().ends_with("): set DRAV_AUDIT_DIR to a directory of zol-cli's own")) << err.message();
    struct stat st;
    // A refused open creates no file where there was none.
    EXPECT_EQ(::stat(file.c_str(), &st) == 0, c.content.has_value()) << "no file made where there was none";
    if (c.content) {
      EXPECT_EQ(Slurp(file), *c.content);
    }
    EXPECT_FALSE(Exists(calls)) << "no chattr";
  }
}

// Sets or clears the append-only flag; false when the file system has none.
bool SetAppendOnly(const std::string& path, bool on) {
  // Reads the inode flags, toggles FS_APPEND_FL and writes them back. A read-only descriptor is
  // enough for both ioctls, and a failure in either one yields false.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST(InitAudit, ChattrStartsOnlyWhenTheFlagIsMissing) {
  auto tmp = TempDir::Make("zol-test-");
  ASSERT_TRUE(tmp.ok());
  const std::string dir = tmp->path() + "/audit";
  const std::string file = dir + "/audit.log";
  const std::string calls = tmp->path() + "/chattr-calls";
  ScopedEnv env;
  env.Set("PATH", FakeChattr(tmp->path(), "echo \"$@\" >> " + calls).c_str());
  ASSERT_TRUE(InitAudit(dir).ok());
  EXPECT_EQ(Slurp(calls), "+a " + file + "\n") << "a new file is marked";
  // Setting the flag needs a file system that supports it and the privilege to change it.
  ZOL_REQUIRE(SetAppendOnly(file, true), "no append-only flag on this file system");
  // The flag is cleared on scope exit because the kernel refuses to unlink an append-only file,
  // which would block removal of the temporary directory.
  struct Unmark {
    std::string path;
    ~Unmark() { SetAppendOnly(path, false); }
  } unmark{file};

  ASSERT_TRUE(InitAudit(dir).ok());
  // The calls file still holds one line, so the second InitAudit saw the flag and ran nothing.
  EXPECT_EQ(Slurp(calls), "+a " + file + "\n") << "the flag is there: no chattr";
  RecordUninstall("com.calderim.app", "1.0");
  EXPECT_NE(Slurp(file).find("PKG_UNINSTALL"), std::string::npos) << "records still append";

  ASSERT_TRUE(SetAppendOnly(file, false));
  ASSERT_TRUE(InitAudit(dir).ok());
  // With the flag cleared, the third InitAudit marks the file again, adding a second identical
  // line.
  EXPECT_EQ(Slurp(calls), "+a " + file + "\n+a " + file + "\n") << "cleared in between: chattr again";
}


// A full disk cuts a record short. The file is append-only, so the torn line
// stays; what must hold is that no later record is glued onto it.
TEST(InitAudit, RecordTornByAFullDiskIsNeverContinued) {
  ZOL_REQUIRE(::geteuid() == 0, "mounting needs root");
  // A private mount namespace, made recursively private, keeps the tmpfs mount from propagating to
  // the rest of the system.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  auto tmp = TempDir::Make("zol-test-");
  ASSERT_TRUE(tmp.ok());
  const std::string mnt = tmp->path() + "/fs";
  ASSERT_TRUE(EnsureDir(mnt).ok());
  // 64 KiB of tmpfs is small enough to fill quickly.
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k"), 0);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  // PATH is the temporary directory itself, which holds no chattr.
  ScopedEnv env("PATH", tmp->path().c_str());  // no chattr
  ASSERT_TRUE(InitAudit(mnt + "/audit").ok());
  // This first record gives the audit file its first page before the filler takes every free page.
  RecordInstall("com.calderim.app", "1.0", "/opt/zol/apps/com.calderim.app/1.0");
  // Every page but the audit file's first one taken: records fill that page,
  // one is cut at its end, the rest find no room at all.
  {
    UniqueFd fill(::open((mnt + "/fill").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(fill.valid());
    const std::string block(4096, 'f');
    // Writes until write returns 0 or fails, which happens once the file system has no free block
    // left.
    while (::write(fill.get(), block.data(), block.size()) > 0) {
    }
  }
  const std::string file = mnt + "/audit/audit.log";
  // Sixty records of about a hundred bytes each exceed the 4096 bytes left in the page. Some fit
  // whole, one is cut at the page end, and the rest get no room at all.
  for (int i = 0; i < 60; ++i) RecordRun("com.calderim.app", "1.0", "rt-" + std::to_string(i));
  const std::string full = Slurp(file);
  ASSERT_EQ(full.size(), 4096u) << "the page is full to its last byte";
  ASSERT_NE(full.back(), '\n') << "one record was cut short";
  // Freeing the filler's space lets the next records be written.
  ASSERT_EQ(::unlink((mnt + "/fill").c_str()), 0);
  RecordUninstall("com.calderim.app", "1.0");
  RecordRun("com.calderim.app", "1.0", "after");

  const std::string content = Slurp(file);
  ASSERT_FALSE(content.empty());
  // The file must end in a line feed, and the later record must begin a line of its own after the
  // torn one. So exactly one line fails to parse as JSON.
  EXPECT_EQ(content.back(), '\n');
  int torn = 0;
  size_t start = 0;
  while (start < content.size()) {
    const size_t nl = content.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "every line ends in a line feed";
    const std::string line = content.substr(start, nl - start);
    if (!json::Parse(line).ok()) ++torn;
    start = nl + 1;
  }
  EXPECT_EQ(torn, 1) << content;
  EXPECT_NE(content.find("\n{\"event\":\"PKG_UNINSTALL\""), std::string::npos) << content;
}

}  // namespace
}  // namespace util
