/*
 * Checks the embedded signature of the package named first, optionally against a directory of
 * trusted public keys, and reports whether a signature was there.
 */
#include <cstdio>

#include "internal/cli/commands.h"
#include "internal/cli/flags.h"
#include "internal/cli/signing.h"

namespace cli {

util::Error RunVerify([[maybe_unused]] const config::Config& cfg, const Args& args) {
  FlagSet fs("verify");
  std::string trusted;
  fs.StringVar(&trusted, "trusted-keys", "", "Directory of trusted public keys (optional)");
  ZOL_TRY(fs.Parse(args), "parse verify flags");
  if (fs.Args().empty()) return util::Error::Msg("package path required");
  bool had_signature = false;
  ZOL_TRY(VerifyZOLFile(fs.Args()[0], trusted, &had_signature), "verify failed");
  // A package without signature.json is not a failure: the command succeeds but says that nothing
  // was verified.
  if (!had_signature) {
    std::printf("Package carries no embedded signature (signature.json): nothing was verified.\n");
    return util::Error();
  }
  std::printf("Signature verified OK.\n");
  return util::Error();
}

}  // namespace cli
