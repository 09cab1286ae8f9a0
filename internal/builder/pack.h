// The end of every application build, whatever its source: the manifest a
// build writes, the package file packed from a build directory, and its
// sidecars.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkgfmt/manifest.h"
#include "internal/pkgfmt/pack_tree.h"
#include "internal/util/error.h"
#include "internal/util/tempdir.h"

namespace builder {

// Where an application source's build works and what it will write.
struct BuildStart {
  std::string pkg_path;  // the package file (PackagePath)
  util::TempDir tmp;     // the build directory, removed when dropped
  std::string files;     // tmp's "files", made empty
};

// Settles the package file and refuses names install would refuse before any
// work, so a bad name writes nothing (PackagePath's and CheckInstallNames'
// errors); then makes the build directory with the temporary-name `prefix`
// ("create temp build dir: %w") and its "files" ("create files dir: %w").
util::Result<BuildStart> StartBuild(const std::string& output, const std::string& id, const std::string& version,
                                    const std::string& arch, const std::string& base, std::string_view prefix);

// The application manifest every source starts from: kind "cli", empty
// entry args and depends lists, the fixed environment and permissions, and
// PYTHONPATH and the build record's PipBundled as `pip_bundled` says. The
// source then fills in its entry command, description and the rest of the
// build record. Never fails.
pkgfmt::Manifest GenerateManifest(std::string id, std::string name, std::string version, std::string arch,
                                  std::string base, bool pip_bundled = false);

// Writes dir/"manifest.json" (mode 0644): "marshal manifest: %w",
// "write manifest: %w".
util::Error WriteZOLManifest(const std::string& dir, const pkgfmt::Manifest& m);

// Refuses names install would refuse (CheckInstallNames), then
// WriteZOLManifest into build_dir, then creates `output` with its parents
// (0755): "create output dir: %w".
util::Error WriteBuildArtifacts(const std::string& build_dir, const std::string& output,
                                const pkgfmt::Manifest& m);

// Packs build_dir (which holds "files" and "manifest.json") into pkg_path and
// writes pkg_path.sha256 and, when `signing_key_path` (the text of
// ZOL_SIGNING_KEY_PATH) is not empty, pkg_path.sig, both of the digest of
// the bytes written. The manifest must pass validation and
// CheckInstallNames, and the tree the extractor's member rules, or nothing
// is written. The three are written under fresh names beside pkg_path and
// published together (util::AtomicFileGroup), the output directory flushed
// after; an unsigned build removes a stale pkg_path.sig. A key that cannot
// sign fails the build ("sign package: %w") after the package and its
// checksum are published without a signature. With `files`, build_dir's
// "files" is packed from it instead (pkgfmt::CopiedTree).
util::Error PackZOL(const std::string& build_dir, const std::string& pkg_path, const std::string& signing_key_path,
                    pkgfmt::CopiedTree* files = nullptr);

}  // namespace builder
