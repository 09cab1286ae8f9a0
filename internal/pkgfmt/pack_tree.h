// The package writer: a directory tree packed into tar members (our own tar
// writer, tar_writer.h), deflated into one gzip stream and hashed on its way
// to the file, for every caller that writes a package.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/util/copy_tree.h"
#include "internal/util/error.h"

namespace pkgfmt {

// The members a copy of a tree would give, packed without the copy: below
// the top-level directory `at` of the tree being packed (whose own
// contents are not read), the objects of `plan`, each read through its
// path below `source` (links followed, as the copy reads them). A member
// is owned as `at` is, with the bits the copy would be made with less
// `umask` (a directory's less all but 01777, as mkdir drops them) and the
// time it is written: what a copy made by this process into `at` would
// hold when, as the caller makes sure, `at` gives its new entries nothing
// of its own (no set-group-id bit, no default ACL) and the process may
// create entries in any directory.
struct CopiedTree {
  std::string at;
  std::string source;
  util::TreeCopyPlan plan;
  mode_t umask = 022;
  util::CopyRefusal refuse;
  // The copy's own failure, when reading a source is what failed: "open",
  // "stat" or "read SRC: reason", a refusal, or "read SRC: changed as it
  // was read" for a file whose size changed while it was read.
  util::Error failure;
};

// The failed step on a regular member's content in the package format's own
// words: "open PATH", "copy PATH to tar", "close PATH".
std::string PackageContentContext(std::string_view step, const std::string& path);

// What a package is written with, for every writer of packages (sign's
// repack, the application and base-layer builds).
struct PackageOptions {
  // zlib's level: -1 its default, 1 the fastest.
  int level = -1;
  // Cores that deflate (0: one per core); the bytes are the same for any.
  int threads = 0;
  // A source given as a link to a directory is packed as that directory
  // (its failure then reads "stat PATH"); otherwise such a source has no
  // members.
  bool follow_source_link = false;
  // Every member is held, before it is written, to everything the extractor
  // checks (CheckMember, a new link followed through the tree's own links,
  // the size limits) and refused in the extractor's words, so install takes
  // the package whole.
  bool extractor_rules = false;
  // The caller's context for a failed step on a regular member's content,
  // put in front of the system's error: `step` is "open", "copy" (to the
  // tar) or "close", `path` the file's path. Unset or empty, the system's
  // error is returned alone.
  std::function<std::string(std::string_view step, const std::string& path)> content_context =
      PackageContentContext;
  // Packed in place of what lies below its directory.
  CopiedTree* copied = nullptr;
};

// Writes the package of every object below `source_dir` (each directory
// before its contents, the names of one directory in byte order, links
// never followed below the source) through the open descriptor `fd`, named
// `output` in errors, which stays the caller's: a package is written into
// the file its publisher made, never into one opened again by name. Returns
// the SHA-256 (lower-case hex) of the bytes written to `fd`, the ones a
// checksum or signature vouches for. The archive is closed whatever
// happened, so a failed walk still leaves a valid archive; the first
// failure is returned: "lstat PATH", "open PATH", "readdirent PATH",
// "readlink PATH: %w", "tar header PATH: %w", "write tar header: %w", the
// content failures in the caller's context, the extractor's refusals,
// "create gzip writer: %w", "close tar writer: %w", "close gzip writer: %w",
// "hash: %w".
util::Result<std::string> WritePackage(const std::string& source_dir, int fd, const std::string& output,
                                       const PackageOptions& options = {});

// The package written by default options and published at `output` (0644
// before the umask) through an AtomicFile: a failure leaves what was at
// `output` as it was. A failure to make the new file reads "create output
// file: %w"; one to publish it is AtomicFile::Commit's.
util::Error CreateTarGz(const std::string& source_dir, const std::string& output);

}  // namespace pkgfmt
