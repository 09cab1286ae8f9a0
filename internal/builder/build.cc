/*
 * Routes both public build entry points through RunTrappingSignals. An application build goes to
 * the first non-empty source, in the order deb, RPM, yum package, then directory. Only the
 * directory path fills its own defaults: the name from the directory's last component, version
 * 1.0.0, and the architecture from IndependentArch.
 */
#include "internal/builder/builder.h"

#include "internal/builder/base_build.h"
#include "internal/builder/interrupt.h"
#include "internal/builder/sources.h"
#include "internal/builder/validate.h"
#include "internal/util/paths.h"

namespace builder {

namespace {

util::Error BuildZOLImpl(BuildOptions opts) {
  if (!opts.FromDeb.empty()) return BuildFromDeb(std::move(opts));
  if (!opts.FromRPM.empty()) return BuildFromRPM(std::move(opts));
  if (!opts.FromYumPkg.empty()) return BuildFromYumPkg(std::move(opts));
  // BaseName ignores trailing slashes, so ./tools/ is named tools.
  if (opts.Name.empty()) opts.Name = util::BaseName(opts.FromDir);
  if (opts.Version.empty()) opts.Version = "1.0.0";
  // An unresolvable architecture returns its error before anything is built.
  ZOL_ASSIGN_OR_RETURN(const std::string arch, IndependentArch(opts.Arch));
  return BuildFromDir(opts.FromDir, opts.Output, opts.ID, opts.Name, opts.Version, arch, opts.Base,
                      opts.Command, opts.SigningKeyPath);
}

}  // namespace

util::Error BuildZOL(BuildOptions opts) {
  // The lambda captures opts by reference and moves it once into BuildZOLImpl.
  return RunTrappingSignals([&] { return BuildZOLImpl(std::move(opts)); });
}

util::Error BuildBaseZOL(const std::string& rootfs, const std::string& base, const std::string& arch,
                         const std::string& version, const std::string& output) {
  return RunTrappingSignals([&] { return BuildBaseZOLImpl(rootfs, base, arch, version, output); });
}

}  // namespace builder
