// Base layers: the install of a base package as a root file system under the
// runtime directory, and what install, uninstall and info ask of layers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/pkgfmt/manifest.h"
#include "internal/util/error.h"
#include "internal/util/file_lock.h"

namespace cli {

// Installs the base package extracted at dir as the layer base-arch.
util::Error InstallBaseZOL(const std::string& dir, const pkgfmt::Manifest& m, const config::Settings& cfg);
util::Error RunTarExtract(const std::string& tarball, const std::string& dest, bool xattrs);
// Logs each runtime the manifest depends on that is not installed.
void CheckDependencies(const pkgfmt::Manifest& m, const config::Settings& cfg);

// The mount points at or below dir (resolved) in this mount namespace; none
// when dir does not exist. A mount table that cannot be read is an error.
util::Result<std::vector<std::string>> MountsBeneath(const std::string& dir);

// The seven lines of "runtime.json".
std::string RuntimeJSON(const std::string& layer, const std::string& version, const std::string& arch);

// Taken by every install and uninstall of a base layer for the whole
// operation: a flock on a file beside the runtime directory.
util::Result<util::FileLock> LockBaseLayers(const config::Settings& cfg);

// Removes a tree of a base layer that no run can see any more (a replaced
// rootfs, an unfinished one, a layer set aside for removal) without ever
// crossing a mount: a tree with anything still mounted inside stays, and the
// error names the mount.
util::Error RemoveLayerTree(const std::string& path);

// Where an uninstall of the layer `name` sets it aside: a hidden name in the
// runtime directory, followed by six random characters.
std::string LayerAsidePrefix(const config::Settings& cfg, const std::string& name);

// Removes what killed installs and uninstalls of the layer `name` left: its
// trees set aside for removal, an unfinished or replaced rootfs, and a layer
// directory with nothing else in it. Called with LockBaseLayers held. Returns
// whether it finished an uninstall.
bool RemoveLayerLeftovers(const config::Settings& cfg, const std::string& name);

// Whether the layer has its rootfs (a directory, never a link) and its
// "runtime.json": what a finished install leaves.
bool LayerComplete(const std::string& layer_dir);

// The layer name an id names when it has a base-layer prefix; false otherwise.
bool BaseLayerName(const std::string& id, std::string* name);

}  // namespace cli
