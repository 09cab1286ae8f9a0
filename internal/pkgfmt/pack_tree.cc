#include "internal/pkgfmt/pack_tree.h"

#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkgfmt/extract.h"
#include "internal/pkgfmt/gzip_sink.h"
#include "internal/pkgfmt/member_rules.h"
#include "internal/pkgfmt/sinks.h"
#include "internal/pkgfmt/tar_writer.h"
#include "internal/util/atomic_file.h"
#include "internal/util/beneath.h"
#include "internal/util/dir_list.h"
#include "internal/util/fd.h"
#include "internal/util/paths.h"
#include "internal/util/strings.h"

namespace pkgfmt {

using util::Error;
using util::Result;
using util::UniqueFd;

namespace {

constexpr size_t kCopyBuffer = 128 * 1024;

// What the extractor checks of each member beyond its name and link text,
// judged on the tree being packed: a new link is followed through the links
// the tree already holds (a link to "." makes "l/../x" leave the package),
// and the regular members are held to the size limits.
class ExtractorRules {
 public:
  static Result<ExtractorRules> Open(const std::string& tree) {
    ZOL_ASSIGN_OR_RETURN(util::Root root, util::Root::Open(tree));
    return ExtractorRules(std::move(root));
  }

  Error Check(const TarHeader& h) {
    ZOL_TRY(CheckMember(h.name, h.type, h.linkname));
    if (h.type == kTypeSymlink) {
      ZOL_ASSIGN_OR_RETURN(bool inside, root_.StaysInside(h.name));
      if (!inside) return SymlinkEscape(h.name, h.linkname);
    }
    if (h.type == kTypeReg) {
      if (h.size > kMaxExtractFileSize) return ErrMemberTooLarge(h.name);
      total_ += h.size;
      if (total_ > kMaxExtractTotalSize) return ErrTotalTooLarge();
    }
    return Error();
  }

 private:
  explicit ExtractorRules(util::Root root) : root_(std::move(root)) {}
  util::Root root_;
  int64_t total_ = 0;
};

// Walks the tree below an open directory: each directory before its
// contents, the names within one directory in byte order, links never
// followed. Every object is reached through the descriptor of its directory,
// so nothing outside the source is read even if the tree changes meanwhile.
class Packer {
 public:
  Packer(std::string source, TarWriter* tar, const PackageOptions& options, ExtractorRules* rules)
      : source_(std::move(source)), tar_(tar), options_(options), rules_(rules) {}

  Error Dir(int dirfd, const std::string& rel) {
    ZOL_ASSIGN_OR_RETURN(auto names, util::ListDir(dirfd, Full(rel)));
    for (const std::string& n : names) {
      std::string child = rel.empty() ? n : rel + "/" + n;
      ZOL_TRY(Object(dirfd, n, child));
    }
    return Error();
  }

 private:
  std::string Full(const std::string& rel) const {
    return rel.empty() ? util::CleanPath(source_) : util::JoinPath(source_, rel);
  }

  Error Object(int dirfd, const std::string& name, const std::string& rel) {
    const std::string full = Full(rel);
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::Errno("lstat", full, errno);
    std::string linkname;
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
      for (;;) {
        ssize_t n = ::readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
        if (n < 0) return Error::Errno("readlink", full, errno).Wrap(util::Sprintf("readlink %s", full.c_str()));
        if (static_cast<size_t>(n) < buf.size()) {
          linkname.assign(buf.data(), static_cast<size_t>(n));
          break;
        }
        buf.resize(buf.size() * 2);
      }
    }
    ZOL_ASSIGN_OR_RETURN(TarHeader h, Header(st, rel, full, linkname));
    // A directory is opened before its header is written so that what is
    // recorded is what will be walked.
    UniqueFd sub;
    if (S_ISDIR(st.st_mode)) {
      sub.Reset(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    ZOL_TRY(tar_->WriteHeader(h).Wrap("write tar header"));
    if (S_ISDIR(st.st_mode)) {
      if (!sub.valid()) return Error::Errno("open", full, errno);
      if (options_.copied != nullptr && rel == options_.copied->at) return Copied(*options_.copied, st);
      return Dir(sub.get(), rel);
    }
    if (S_ISREG(st.st_mode)) return Content(dirfd, name, full);
    return Error();
  }

  Result<TarHeader> Header(const struct stat& st, const std::string& rel, const std::string& full,
                           std::string linkname) {
    auto h = HeaderFromStat(st, rel, std::move(linkname));
    if (!h.ok()) return h.error().Wrap(util::Sprintf("tar header %s", full.c_str()));
    if (rules_ != nullptr) ZOL_TRY(rules_->Check(*h));
    return h;
  }

  // The members of c's plan, each as the copy would have made it below the
  // directory `at` (whose status is given).
  Error Copied(CopiedTree& c, const struct stat& at) {
    struct stat st = at;
    st.st_size = 0;
    st.st_rdev = 0;
    for (const util::PlannedCopy& o : c.plan.objects) {
      const std::string rel = c.at + "/" + o.rel;
      // The copy's times are the moments it was made: these, within the
      // clock's tick, as the file system would have stamped them.
      ::clock_gettime(CLOCK_REALTIME_COARSE, &st.st_mtim);
      if (o.dir) {
        st.st_mode = S_IFDIR | (o.mode & 01777 & ~c.umask);
        ZOL_ASSIGN_OR_RETURN(TarHeader h, Header(st, rel, Full(rel), ""));
        ZOL_TRY(tar_->WriteHeader(h).Wrap("write tar header"));
        continue;
      }
      st.st_mode = S_IFREG | (o.mode & 07777 & ~c.umask);
      ZOL_TRY(CopiedFile(c, c.plan.source + "/" + o.rel, st, rel));
    }
    return Error();
  }

  // A planned file read through its path as the copy read it: a file that
  // fits the buffer is read whole before its header is written, so its
  // member holds what the copy would have; a larger one whose size changes
  // while it is read fails.
  Error CopiedFile(CopiedTree& c, const std::string& src, struct stat st, const std::string& rel) {
    auto failed = [&](Error e) { return c.failure = std::move(e); };
    UniqueFd f(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!f.valid()) return failed(Error::Errno("open", src, errno));
    struct stat now;
    if (::fstat(f.get(), &now) != 0) return failed(Error::Errno("stat", src, errno));
    if (S_ISDIR(now.st_mode)) return failed(Error::Errno("read", src, EISDIR));
    if (!S_ISREG(now.st_mode)) {
      return failed(c.refuse ? c.refuse(src, now.st_mode) : Error::Msg("copy " + src + ": not a regular file"));
    }
    auto fill = [&](size_t& got) -> Error {
      got = 0;
      while (got < buf_.size()) {
        const ssize_t n = ::read(f.get(), buf_.data() + got, buf_.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(Error::Errno("read", src, errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      return Error();
    };
    const Error changed = Error::Msg("read " + src + ": changed as it was read");
    size_t got = 0;
    ZOL_TRY(fill(got));
    const bool whole = got < buf_.size();
    st.st_size = whole ? static_cast<off_t>(got) : now.st_size;
    if (st.st_size < static_cast<off_t>(got)) return failed(changed);
    const std::string full = Full(rel);
    ZOL_ASSIGN_OR_RETURN(TarHeader h, Header(st, rel, full, ""));
    ZOL_TRY(tar_->WriteHeader(h).Wrap("write tar header"));
    int64_t left = st.st_size;
    while (got > 0) {
      if (static_cast<int64_t>(got) > left) return failed(changed);
      if (Error e = tar_->WriteData(buf_.data(), got); !e.ok()) return Copy(full, e, nullptr);
      left -= static_cast<int64_t>(got);
      if (whole) break;
      ZOL_TRY(fill(got));
    }
    if (left != 0) return failed(changed);
    return Error();
  }

  std::string ContentContext(std::string_view step, const std::string& full) const {
    return options_.content_context ? options_.content_context(step, full) : std::string();
  }
  Error InContext(std::string_view step, const std::string& full, Error e) const {
    const std::string context = ContentContext(step, full);
    return context.empty() ? e : e.Wrap(context);
  }
  Error Copy(const std::string& full, const Error& copy, const Error* close) const {
    const std::string context = ContentContext("copy", full);
    if (context.empty()) return copy;
    if (close == nullptr) return copy.Wrap(context);
    return Error::WithCause(
        util::Sprintf("%s: %s (close: %s)", context.c_str(), copy.message().c_str(), close->message().c_str()), copy);
  }
  Error Content(int dirfd, const std::string& name, const std::string& full) {
    UniqueFd f(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f.valid()) return InContext("open", full, Error::Errno("open", full, errno));
    Error copy;
    for (;;) {
      ssize_t n = ::read(f.get(), buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        copy = Error::Errno("read", full, errno);
        break;
      }
      if (n == 0) break;
      copy = tar_->WriteData(buf_.data(), static_cast<size_t>(n));
      if (!copy.ok()) break;
    }
    int fd = f.Release();
    if (!copy.ok()) {
      if (::close(fd) != 0) {
        Error c = Error::Errno("close", full, errno);
        return Copy(full, copy, &c);
      }
      return Copy(full, copy, nullptr);
    }
    if (::close(fd) != 0) return InContext("close", full, Error::Errno("close", full, errno));
    return Error();
  }

  std::string source_;
  TarWriter* tar_;
  const PackageOptions& options_;
  ExtractorRules* rules_;
  std::vector<char> buf_ = std::vector<char>(kCopyBuffer);
};

Error PackTree(const std::string& source_dir, TarWriter* tar, const PackageOptions& options) {
  std::optional<ExtractorRules> rules;
  if (options.extractor_rules) {
    ZOL_ASSIGN_OR_RETURN(ExtractorRules r, ExtractorRules::Open(source_dir));
    rules.emplace(std::move(r));
  }
  struct stat st;
  const bool follow = options.follow_source_link;
  if ((follow ? ::stat(source_dir.c_str(), &st) : ::lstat(source_dir.c_str(), &st)) != 0) {
    return Error::Errno(follow ? "stat" : "lstat", source_dir, errno);
  }
  // The source itself has no member; only what lies below it.
  if (!S_ISDIR(st.st_mode)) return Error();
  UniqueFd root(::open(source_dir.c_str(), O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW) | O_CLOEXEC));
  if (!root.valid()) return Error::Errno("open", source_dir, errno);
  Packer packer(source_dir, tar, options, rules ? &*rules : nullptr);
  return packer.Dir(root.get(), "");
}

}  // namespace

std::string PackageContentContext(std::string_view step, const std::string& path) {
  return step == "copy" ? "copy " + path + " to tar" : std::string(step) + " " + path;
}

Result<std::string> WritePackage(const std::string& source_dir, int fd, const std::string& output,
                                 const PackageOptions& options) {
  FdSink file(fd, output);
  // The digest is taken of the bytes as they go to the descriptor, so what
  // it vouches for is exactly what was written.
  ZOL_ASSIGN_OR_RETURN(std::unique_ptr<HashingSink> hash, HashingSink::Make(&file), "hash");
  ZOL_ASSIGN_OR_RETURN(std::unique_ptr<GzipSink> gz, GzipSink::Make(hash.get(), options.level, options.threads),
                       "create gzip writer");
  TarWriter tar(gz.get());
  Error first = PackTree(source_dir, &tar, options);

  // Each layer closed in order whatever happened (the end blocks, then the
  // gzip trailer); a close failure counts only when nothing failed before.
  Error e = tar.Close();
  if (first.ok() && !e.ok()) first = e.Wrap("close tar writer");
  e = gz->Close();
  if (first.ok() && !e.ok()) first = e.Wrap("close gzip writer");
  if (!first.ok()) return first;
  ZOL_ASSIGN_OR_RETURN(std::string digest, hash->HexDigest(), "hash");
  return digest;
}

Error CreateTarGz(const std::string& source_dir, const std::string& output) {
  auto out = util::AtomicFile::Create(output, 0644, {.name_target = true});
  if (!out.ok()) return out.error().Wrap("create output file");
  ZOL_TRY(WritePackage(source_dir, out->fd(), output).error());
  return out->Commit();
}

}  // namespace pkgfmt
