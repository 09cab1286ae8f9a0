// The dispatcher and the command front ends.
#pragma once

#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/util/error.h"

namespace cli {

// Performs one invocation; returns 0 on success and 1 on every failure.
int Run(int argc, char** argv);

// Front ends: each gets the environment as the dispatcher read it once for
// this command and the arguments after the command word, prints its own
// success output and returns its failure for the dispatcher to print.
using Args = std::vector<std::string>;
util::Error RunInstall(const config::Config& cfg, const Args& args);
util::Error RunUninstall(const config::Config& cfg, const Args& args);
util::Error RunUpgrade(const config::Config& cfg, const Args& args);
util::Error RunList(const config::Config& cfg, const Args& args);
util::Error RunInfo(const config::Config& cfg, const Args& args);
util::Error RunRun(const config::Config& cfg, const Args& args);
util::Error RunBuild(const config::Config& cfg, const Args& args);
util::Error RunKeygen(const config::Config& cfg, const Args& args);
util::Error RunSign(const config::Config& cfg, const Args& args);
util::Error RunVerify(const config::Config& cfg, const Args& args);

}  // namespace cli
