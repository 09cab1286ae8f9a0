#include "internal/cli/commands.h"
#include "internal/cli/uninstall.h"
#include "internal/runtime/leftovers.h"

namespace cli {

util::Error RunUninstall(const config::Config& cfg, const Args& args) {
  if (args.empty()) return util::Error::Msg("usage: zol-cli uninstall <appid>");
  // What runs whose zol-cli was killed left goes first, once their
  // applications have ended.
  runtime::SweepLeftovers();
  return UninstallApp(cfg, args[0]).Wrap("uninstall failed");
}

}  // namespace cli
