// Running a package's own install or uninstall script confined to its tree.
#pragma once

#include <string>

#include "internal/util/error.h"

namespace cli {

// Runs the lifecycle script `script` (relative to dir, or absolute) of the
// tree at dir: refused with "lifecycle script path %q escapes install
// directory %q" when its path, lexically or through a symbolic link, leads
// outside dir; skipped with an "[warn] Lifecycle script not found" INFO line
// when it does not exist. It is made 0755, run without arguments with the
// process's environment plus exactly one ZOL_INSTALL_PATH=dir, its output the
// process's own, standard input /dev/null. Failure: "lifecycle script PATH:
// cause".
util::Error RunLifecycleScript(const std::string& script, const std::string& dir);

}  // namespace cli
