/*
 * Shows the information of the application whose id is the first argument; later arguments are
 * ignored.
 */
#include "internal/cli/commands.h"
#include "internal/cli/list_info.h"

namespace cli {

util::Error RunInfo(const config::Config& cfg, const Args& args) {
  if (args.empty()) return util::Error::Msg("usage: zol-cli info <appid>");
  return ShowAppInfo(cfg, args[0]).Wrap("info failed");
}

}  // namespace cli
