// The builder's package writers. Each writes into a file made under a fresh
// name beside the package (util::AtomicFile) through that file's descriptor,
// and the file is renamed into place only when the archive is complete, so a
// failed rebuild keeps the previous package and no partial package is ever
// seen under the real name.
#pragma once

#include <string>

#include "internal/util/error.h"

namespace builder {

// An application package of every object below src_dir at the default gzip
// level, written through `fd` (named `out_path` in errors), the descriptor
// of the file the caller publishes. Every member is first held to the
// extractor's rules (no ".." in a name, no absolute or escaping symbolic
// link), so a build never writes a package that install would refuse.
// `digest` receives the SHA-256 text of the bytes written to `fd`, the ones
// the sidecars vouch for. Errors: "readlink %s: %w", "tar header %s: %w",
// "write tar header: %w", "open file %s: %w", "copy file to tar: %w",
// "close file %s: %w", "close tar writer: %w", "close gzip writer: %w", a
// walk error unchanged. `threads` deflate in parallel (0: one per core); the
// bytes are the same for every number.
util::Error createZOLArchive(const std::string& src_dir, int fd, const std::string& out_path, std::string* digest,
                             int threads = 0);

// A base-layer package at the fastest gzip level, published at out_path:
// "create output: %w", "create gzip writer: %w", the walk's failures, and
// AtomicFile::Commit's.
util::Error pkgfmtCreateTarGz(const std::string& src_dir, const std::string& out_path);

}  // namespace builder
