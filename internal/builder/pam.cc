/*
 * Bundles a PAM library with a package and rewrites the pamela module's library lookup so that it
 * falls back to the name libpam.so.0. PatchPAMLibrary drives the work and stops when pamela.py is
 * absent. It asks FindPAMLib for a library (rootfs candidates first, then the host's), copies it
 * beneath files with CopyLibrary, then has PatchPAMPath edit the module and drop its cached
 * bytecode. A failed copy prints nothing and does not stop the patch; each write goes through a
 * util::Root opened on the directory it belongs to.
 */
#include "internal/builder/pam.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/util/beneath.h"
#include "internal/util/copy_tree.h"
#include "internal/util/dir_list.h"
#include "internal/util/files.h"
#include "internal/util/paths.h"

namespace builder {
namespace {

using util::Error;
using util::Result;
using util::Root;

// Matched as exact text, so a line spaced or quoted differently is not recognized and the module
// is left as it is.
constexpr std::string_view kPAMLine = R"(LIBPAM = CDLL(find_library("pam")))";
// The edited line still tries find_library first; the bundled name is used only when find_library
// returns None.
constexpr std::string_view kPAMFallback = R"(LIBPAM = CDLL(find_library("pam") or "libpam.so.0"))";

// Searched in this order and the first that exists wins; each entry is relative and joined to the
// rootfs.
const char* const kRootfsCandidates[] = {
    "usr/lib/x86_64-linux-gnu/libpam.so.0", "usr/lib/aarch64-linux-gnu/libpam.so.0",
    "lib/x86_64-linux-gnu/libpam.so.0",     "lib/aarch64-linux-gnu/libpam.so.0",
    "usr/lib64/libpam.so.0",                "usr/lib/libpam.so.0",
};
// Absolute paths on the build host, tried only after every rootfs candidate; this list also covers
// /lib64 and /lib.
const char* const kHostCandidates[] = {
    "/usr/lib/x86_64-linux-gnu/libpam.so.0", "/usr/lib/aarch64-linux-gnu/libpam.so.0",
    "/lib/x86_64-linux-gnu/libpam.so.0",     "/lib/aarch64-linux-gnu/libpam.so.0",
    "/usr/lib64/libpam.so.0",                "/lib64/libpam.so.0",
    "/usr/lib/libpam.so.0",                  "/lib/libpam.so.0",
};

Error WriteBeneath(const Root& root, const std::string& rel, std::string_view data) {
  // O_TRUNC on an existing file rewrites it in place, so the module keeps its mode (the test
  // expects 0640); 0644 applies only when the file is created.
  auto fd = root.OpenFile(rel, O_WRONLY | O_CREAT | O_TRUNC, 0644, Root::Follow::kYes);
  if (!fd.ok()) return fd.error();
  return util::WriteAndClose(std::move(*fd), data, root.PathOf(rel));
}

// The copy goes beneath "files": a "lib" or "lib/libpam.so.0" link that the
// Debian package planted is followed only while it stays inside, so the
// host's own library is never overwritten.
Error CopyLibrary(const std::string& lib, const std::string& files_dir) {
  auto root = Root::Open(files_dir);
  if (!root.ok()) return root.error();
  ZOL_TRY(root->MkdirAll("lib", 0755));
  // The destination is named relative to the Root on files_dir, so a link is followed only while
  // its target stays inside files.
  return util::CopyFileInto(lib, *root, "lib/libpam.so.0", Root::Follow::kYes);
}

}  // namespace

std::string FindPAMLib(const std::string& rootfs) {
  if (!rootfs.empty()) {
    for (const char* c : kRootfsCandidates) {
      std::string p = util::JoinPath(rootfs, c);
      // Per the tests, a dangling link does not count as existing, so a broken libpam.so.0 link
      // falls through to the next candidate.
      if (util::Exists(p)) return p;
    }
  }
  for (const char* c : kHostCandidates) {
    if (util::Exists(c)) return c;
  }
  // The empty result is what PatchPAMLibrary checks to print its warning and skip both the copy
  // and the patch.
  return "";
}

util::Result<bool> PatchPAMPath(const std::string& path) {
  // The Root is opened on the module's own directory, so `name` is a single component and every
  // read, write and removal stays beneath it.
  auto root = Root::Open(util::DirName(path));
  if (!root.ok()) return root.error();
  const std::string name = util::BaseName(path);
  auto text = root->ReadFile(name);
  if (!text.ok()) return text.error();
  const size_t at = text->find(kPAMLine);
  // Without the line nothing is written and __pycache__ is not touched.
  if (at == std::string::npos) return false;
  // Only the first occurrence is replaced; a later copy of the same text, such as one inside a
  // string literal, stays unchanged.
  text->replace(at, kPAMLine.size(), kPAMFallback);
  ZOL_TRY(WriteBeneath(*root, name, *text));

  // The interpreter would otherwise keep loading the unpatched bytecode.
  auto cache = root->OpenDir("__pycache__");
  // A missing or unopenable cache still counts as patched, because the source itself was
  // rewritten.
  if (!cache.ok()) return true;
  auto names = util::ListDir(cache->get(), root->PathOf("__pycache__"));
  if (!names.ok()) return true;
  for (const std::string& n : *names) {
    // Matches "pamela.cpython-311.pyc" and "pamela.cpython-312.opt-1.pyc" but leaves other
    // modules' bytecode alone.
    if (::fnmatch("pamela.cpython-*.pyc", n.c_str(), FNM_PERIOD) != 0) continue;
    const std::string rel = "__pycache__/" + n;
    Error e = root->Remove(rel);
    // ENOENT means the file is already gone; any other failure is only printed and the loop goes
    // on.
    if (!e.ok() && !e.Is(ENOENT)) {
      std::printf("  [warn] remove stale pyc %s: %s\n", root->PathOf(rel).c_str(), e.message().c_str());
    }
  }
  return true;
}

void PatchPAMLibrary(const std::string& site_packages, const std::string& files_dir, const std::string& rootfs) {
  const std::string module = util::JoinPath(site_packages, "pamela.py");
  // With no module, nothing is copied or printed.
  if (!util::Exists(module)) return;
  const std::string lib = FindPAMLib(rootfs);
  if (lib.empty()) {
    std::printf("  [warn] pamela.py found but libpam.so.0 not found on system; PAM auth may fail in chroot\n");
    return;
  }
  // The copy's result only decides whether the message is printed; the patch below runs either
  // way.
  if (CopyLibrary(lib, files_dir).ok()) std::printf("  [pam] Bundled %s -> files/lib/libpam.so.0\n", lib.c_str());
  auto patched = PatchPAMPath(module);
  // Nothing is printed when the line was absent or the module could not be read or written.
  if (patched.ok() && *patched) std::printf("  [pam] Patched pamela.py: added libpam.so.0 fallback for chroot\n");
}

}  // namespace builder
