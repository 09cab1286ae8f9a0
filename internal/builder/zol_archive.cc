#include "internal/builder/zol_archive.h"

#include "internal/pkgfmt/pack_tree.h"
#include "internal/util/atomic_file.h"

namespace builder {

util::Result<std::string> CreateZOLArchive(const std::string& src_dir, int fd, const std::string& out_path,
                                           int threads, pkgfmt::CopiedTree* copied) {
  pkgfmt::PackageOptions options;
  options.threads = threads;
  options.copied = copied;
  options.follow_source_link = true;
  // Application trees come from foreign packages; base trees are the
  // builder's own.
  options.extractor_rules = true;
  options.content_context = [](std::string_view step, const std::string& path) {
    return step == "copy" ? std::string("copy file to tar") : std::string(step) + " file " + path;
  };
  return pkgfmt::WritePackage(src_dir, fd, out_path, options);
}

util::Error CreateBaseZOLArchive(const std::string& src_dir, const std::string& out_path) {
  // Created 0644 before the umask like any package. The package stays the
  // build's own until the build has returned: an interrupted build leaves no
  // package behind, finished or not.
  auto file = util::AtomicFile::Create(out_path, 0644, {.name_target = true, .transient = true});
  if (!file.ok()) return file.error().Wrap("create output");
  pkgfmt::PackageOptions options;
  options.level = 1;
  options.follow_source_link = true;
  options.content_context = nullptr;
  ZOL_TRY(pkgfmt::WritePackage(src_dir, file->fd(), out_path, options).error());
  return file->Commit();
}

}  // namespace builder
