// The builder's package writers: pkgfmt's, in the builder's words. Each
// writes into a file made under a fresh name beside the package
// (util::AtomicFile) through that file's descriptor, and the file is renamed
// into place only when the archive is complete, so a failed rebuild keeps
// the previous package and no partial package is ever seen under the real
// name.
#pragma once

#include <string>

#include "internal/pkgfmt/pack_tree.h"
#include "internal/util/error.h"

namespace builder {

// An application package of every object below src_dir at the default gzip
// level, written through `fd` (named `out_path` in errors), the descriptor
// of the file the caller publishes. Every member is first held to the
// extractor's rules, so a build never writes a package that install would
// refuse. Returns the SHA-256 text of the bytes written to `fd`, the ones
// the sidecars vouch for. A member's content failure reads "open file %s:
// %w", "copy file to tar: %w" or "close file %s: %w"; the rest are
// pkgfmt::WritePackage's. `threads` deflate in parallel (0: one per core);
// the bytes are the same for every number. With `copied`, its directory's
// members come from it (pkgfmt::CopiedTree).
util::Result<std::string> CreateZOLArchive(const std::string& src_dir, int fd, const std::string& out_path,
                                           int threads = 0, pkgfmt::CopiedTree* copied = nullptr);

// A base-layer package at the fastest gzip level, published at out_path:
// "create output: %w", pkgfmt::WritePackage's failures (a member's content
// failure with no context of its own), and AtomicFile::Commit's.
util::Error CreateBaseZOLArchive(const std::string& src_dir, const std::string& out_path);

}  // namespace builder
