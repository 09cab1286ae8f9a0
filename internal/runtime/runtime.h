// One installed application made ready for one run, on the host or in the
// sandbox, with the run's audit records and metrics.
//
// The registry record and the manifest come from the caller, read while it
// holds the installed tree (and the base layer) and held until Run returns,
// so no uninstall or reinstall deletes the files between the read and the
// end of the run. The command line does so (internal/cli/cmd_run.cc):
//
//   auto held = cli::HoldInstalledApp(settings, id, /*with_layer=*/!no_sandbox);
//   if (!held.ok()) return held.error().Wrap("failed to create runtime");
//   runtime::AppRuntime rt(id, no_sandbox, std::make_unique<config::Settings>(settings), held->app,
//                          held->manifest);
//   if (auto err = rt.Run(args); !err.ok()) return err.Wrap("failed to run app");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/db/installed.h"
#include "internal/pkgfmt/manifest.h"
#include "internal/util/error.h"

namespace runtime {

class SignalTrap;

class AppRuntime {
 public:
  AppRuntime(std::string app_id, bool no_sandbox, std::unique_ptr<config::Settings> cfg, db::InstalledApp app,
             pkgfmt::Manifest manifest);

  // One complete run: "PKG_RUN" and "RUNTIME_CREATE", the run, then
  // "RUNTIME_DESTROY" with its exit code and the metrics file, whatever the
  // outcome. Returns the run's error unchanged. A sandboxed run whose signal
  // trap cannot be installed fails before its first record.
  util::Error Run(const std::vector<std::string>& args);

  // The application's environment: the application's id, name, version and
  // base, and PATH, LD_LIBRARY_PATH, PYTHONPATH, PERL5LIB, RUBYLIB and
  // GEM_PATH of the manifest's environment, each when not empty.
  std::vector<std::string> BuildEnv() const;

  // The "runtime_id" of a run in this process.
  std::string RuntimeID() const;

 private:
  util::Error RunInMode(const std::vector<std::string>& args);
  util::Error RunSandbox(const std::vector<std::string>& args);
  util::Error RunNoSandbox(const std::vector<std::string>& args);
  void FinalizeRun(const std::string& run_id, const util::Error& err);

  std::string app_id_;
  bool no_sandbox_;
  std::unique_ptr<config::Settings> cfg_;
  db::InstalledApp app_;
  pkgfmt::Manifest manifest_;
  // The wait status of a host program that ended unsuccessfully, when that is
  // what the run returned.
  std::optional<int> host_exit_status_;
  // The run's signal trap, held by Run for a sandboxed run.
  SignalTrap* trap_ = nullptr;
};

// The program-path rule of both roads.
util::Error ValidateExecutablePath(const std::string& path);
// The host road's argument rule.
util::Error ValidateCommandArg(const std::string& arg);

// `base` followed by `extra`, keeping only the last entry of each name, in the
// order of those last entries.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra);
// A value for the host road: "/app" replaced by `files` where it is a whole
// leading path component of the value or of one of its ":"-separated
// elements ("/app", "/app/..."); "/apple" or "/opt/app" stay as they are.
std::string RewriteAppPath(const std::string& value, const std::string& files);

// Validates and runs one program on the host with the process's environment
// followed by `env`, and waits for it. When it ends unsuccessfully the error
// is the wait status' text and *exit_status receives the raw wait status.
util::Error RunValidatedCommand(const std::string& name, const std::vector<std::string>& args,
                                const std::vector<std::string>& env, std::optional<int>* exit_status);

// The exit code "RUNTIME_DESTROY" records: 0 for success, the host program's
// exit status or -1 for its signal, 1 for everything else.
int RunExitCode(const util::Error& err, const std::optional<int>& host_exit_status);

}  // namespace runtime
