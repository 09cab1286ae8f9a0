/*
 * Signs the first package path left after the flags with the private key named by --key. Both are
 * required, and any further paths are ignored.
 */
#include <cstdio>

#include "internal/builder/interrupt.h"
#include "internal/cli/commands.h"
#include "internal/cli/flags.h"
#include "internal/cli/signing.h"

namespace cli {

util::Error RunSign(const config::Config&, const Args& args) {
  FlagSet fs("sign");
  std::string key;
  fs.StringVar(&key, "key", "", "Path to private key (.key PEM file)");
  ZOL_TRY(fs.Parse(args), "parse sign flags");
  if (key.empty()) return util::Error::Msg("--key is required");
  if (fs.Args().empty()) return util::Error::Msg("package path required");
  // Signals are trapped while signing, as for install, and the "Signed:" line prints only once
  // signing has succeeded.
  ZOL_TRY(builder::RunTrappingSignals([&] { return SignZOLFile(fs.Args()[0], key); }, true), "sign failed");
  std::printf("Signed: %s\n", fs.Args()[0].c_str());
  return util::Error();
}

}  // namespace cli
