#include "internal/builder/zol_archive.h"

#include <zlib.h>

#include <memory>

#include "internal/pkgfmt/extract.h"
#include "internal/pkgfmt/member_rules.h"
#include "internal/pkgfmt/pack_tree.h"
#include "internal/pkgfmt/gzip_sink.h"
#include "internal/pkgfmt/tar_writer.h"
#include "internal/util/atomic_file.h"
#include "internal/util/beneath.h"

namespace builder {

namespace {

struct Style {
  int level;
  bool app;  // application wording and the extractor's rules
  int threads = 0;
};

util::Error WriteTree(const std::string& src, pkgfmt::TarWriter& tw, bool app) {
  pkgfmt::PackOptions options;
  options.follow_source_link = true;
  // A base layer's content failures carry no context of their own.
  if (!app) return pkgfmt::PackTree(src, &tw, options);
  options.content_context = [](std::string_view step, const std::string& path) {
    return step == "copy" ? std::string("copy file to tar") : std::string(step) + " file " + path;
  };
  ZOL_ASSIGN_OR_RETURN(util::Root root, util::Root::Open(src));
  int64_t total = 0;
  options.check = [&](const pkgfmt::TarHeader& h) -> util::Error {
    ZOL_TRY(pkgfmt::CheckMember(h.name, h.type, h.linkname));
    // The extractor also resolves a new link through the links already
    // unpacked (a link to "." makes "l/../x" leave the package).
    if (h.type == pkgfmt::kTypeSymlink) {
      ZOL_ASSIGN_OR_RETURN(bool inside, root.StaysInside(h.name));
      if (!inside) return pkgfmt::SymlinkEscape(h.name, h.linkname);
    }
    if (h.type == pkgfmt::kTypeReg) {
      // The extractor's limits, so install never refuses what was built.
      if (h.size > pkgfmt::kMaxExtractFileSize) return pkgfmt::ErrMemberTooLarge(h.name);
      total += h.size;
      if (total > pkgfmt::kMaxExtractTotalSize) return pkgfmt::ErrTotalTooLarge();
    }
    return {};
  };
  return pkgfmt::PackTree(src, &tw, options);
}

util::Error WriteArchive(const std::string& src, int fd, const std::string& out_path, const Style& style,
                         std::string* digest) {
  pkgfmt::FdSink fd_sink(fd, out_path);
  // The digest is taken of the bytes as they go to the descriptor, so what
  // the sidecars vouch for is exactly what was written.
  auto hash = pkgfmt::HashingSink::Make(&fd_sink);
  if (!hash.ok()) return hash.error().Wrap("create gzip writer");
  auto gz = pkgfmt::GzipSink::Make(hash->get(), style.level, style.threads);
  if (!gz.ok()) return gz.error().Wrap("create gzip writer");
  pkgfmt::TarWriter tw(gz->get());
  ZOL_TRY(WriteTree(src, tw, style.app));
  // Close failures are reported in both styles: the file is renamed into
  // place only when every layer finished.
  ZOL_TRY(tw.Close(), "close tar writer");
  ZOL_TRY((*gz)->Close(), "close gzip writer");
  auto hex = (*hash)->HexDigest();
  if (!hex.ok()) return hex.error().Wrap("hash");
  if (digest != nullptr) *digest = *hex;
  return {};
}

}  // namespace

util::Error createZOLArchive(const std::string& src_dir, int fd, const std::string& out_path, std::string* digest,
                             int threads) {
  return WriteArchive(src_dir, fd, out_path, Style{Z_DEFAULT_COMPRESSION, true, threads}, digest);
}

util::Error pkgfmtCreateTarGz(const std::string& src_dir, const std::string& out_path) {
  // Created 0644 before the umask like any package. The package stays the
  // build's own until the build has returned: an interrupted build leaves no
  // package behind, finished or not.
  auto file = util::AtomicFile::Create(out_path, 0644, {.name_target = true, .transient = true});
  if (!file.ok()) return file.error().Wrap("create output");
  ZOL_TRY(WriteArchive(src_dir, file->fd(), out_path, Style{1, false}, nullptr));
  return file->Commit();
}

}  // namespace builder
