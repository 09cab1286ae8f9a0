// Reading from a command's system-call trace whether what it reports done is
// on disk. The command runs under strace (-f, every fd argument shown with
// its path); the trace is then replayed against a model of what is written
// but not yet synced, and judged by three rules:
//
//  1. A rename onto a final name publishes nothing unsynced: no file written,
//     truncated or created, and no directory whose entries changed, at or
//     below the source of the rename, unless an fsync or fdatasync of it, or
//     a syncfs or sync of its file system, came after the change. Renames
//     that move a tree on the way (out of the scratch directory into a
//     staging one, say) carry what they move along.
//  2. Every rename that is not wholly inside the scratch directories has the
//     directories on both sides synced before the trace ends (the command
//     exits), and so has every ancestor of a final name whose entries the
//     command changed before the rename. Removals need no sync.
//  3. (publish_in_order) A rename onto a final name comes only after every
//     other directory that an earlier rename onto a final name changed has
//     been synced: a registry or "runtime.json" never names a tree whose
//     rename may still be lost.
//
// A final name is any rename destination outside the scratch directories
// that is not transient: by default, no element of its path ends in
// ".installing", holds ".removing-" or ".replaced-", or is an AtomicFile
// temporary (".NAME.tmpDIGITS").
//
// What it cannot see: metadata-only changes (modes, owners, times), data
// written through a mapping, and paths that reach the same file through a
// symbolic link (give the command paths free of links). Calls that failed
// are ignored.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness.h"

namespace e2e {

struct SyncTraceOptions {
  // Directories whose content needs no durability. RunSyncTraced adds the
  // TMPDIR of the command's environment.
  std::vector<std::string> scratch;
  // Whether a rename onto `path` publishes nothing (see above); empty: the
  // default rule.
  std::function<bool(const std::string& path)> transient;
  // Rule 3.
  bool publish_in_order = true;
  // More options for strace when RunSyncTraced runs it (a fault injected
  // with "-e inject=...", say).
  std::vector<std::string> strace_args;
};

// The default rule for transient names.
bool IsTransientName(const std::string& path);

// strace's arguments that make the trace CheckSyncTrace reads, written to
// `trace_path`, for `argv`; `extra` goes before the command.
std::vector<std::string> SyncTraceArgv(const std::string& trace_path, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& extra = {});

// Judges the text of such a trace by the rules above; the failure lists the
// first breaches, each with its trace line.
::testing::AssertionResult CheckSyncTrace(const std::string& trace, const SyncTraceOptions& options = {});

struct SyncTracedRun {
  RunResult run;  // of strace, which exits as the command did
  ::testing::AssertionResult durable = ::testing::AssertionSuccess();
};

// Runs `argv` with exactly `env` under strace, the trace at `trace_path`,
// and judges it. Sanitizer builds need detect_leaks=0 in ASAN_OPTIONS: the
// leak checker cannot run under a tracer.
SyncTracedRun RunSyncTraced(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            const std::string& trace_path, SyncTraceOptions options = {});

}  // namespace e2e
