/*
 * Lists installed applications; arguments after the command word are ignored.
 */
#include "internal/cli/commands.h"
#include "internal/cli/list_info.h"

namespace cli {

util::Error RunList(const config::Config& cfg, const Args&) {
  return ListApps(cfg).Wrap("list failed");
}

}  // namespace cli
