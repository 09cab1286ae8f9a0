/*
 * Exercises the package writer end to end: each test packs a scratch tree with CreateTarGz or
 * WritePackage, inflates the single gzip member with InflateOneMember and reads the raw ustar
 * headers itself through RawNames and WithoutTimes. The layout is then checked against GNU tar's
 * listing and Python's tarfile, and read back through ExtractTarGz. The CreateTest fixture gives
 * every test a fresh temporary directory holding an empty `src` tree and the output path
 * `out.zol`. The last test packs a real copy and a planned copy of one tree and compares them
 * header by header.
 */
#include "internal/pkgfmt/pack_tree.h"
#include "internal/pkgfmt/extract.h"
#include "internal/pkgfmt/gzip_testing.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/files.h"
#include "internal/util/beneath.h"
#include "internal/util/copy_tree.h"
#include "internal/util/fd.h"
#include "internal/util/files.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "internal/util/tempdir.h"

namespace pkgfmt {
namespace {

using testutil::Slurp;
using testutil::Spit;


// Member names in archive order, long names taken from their PAX records.
std::vector<std::string> RawNames(const std::string& tar) {
  // Walks the archive block by block. Each header carries its size as 11 octal digits at offset
  // 124 and its type byte at 156, and its data is padded to whole 512-byte blocks. For example, a
  // 5-byte file advances the offset by 512 + (5+511)/512*512 = 1024.
  std::vector<std::string> names;
  std::string pax_path;
  for (size_t off = 0; off + 512 <= tar.size();) {
    std::string blk = tar.substr(off, 512);
    // An all-zero block is the first end marker, so nothing after it is read as a header.
    if (blk == std::string(512, '\0')) break;
    int64_t size = std::stoll(blk.substr(124, 11), nullptr, 8);
    char type = blk[156];
    std::string data = tar.substr(off + 512, static_cast<size_t>(size));
    off += 512 + (static_cast<size_t>(size) + 511) / 512 * 512;
    // A PAX 'x' header is not listed itself; its path record is kept for the member that follows
    // it.
    if (type == 'x') {
      size_t p = data.find(" path=");
      // The record reads "LEN path=VALUE\n", so the value starts 6 bytes past the blank and ends
      // at the next line feed.
      if (p != std::string::npos) pax_path = data.substr(p + 6, data.find('\n', p) - p - 6);
      continue;
    }
    // c_str() cuts the fixed 100-byte name field at its first NUL, dropping the padding; the
    // 155-byte prefix at offset 345 is cut the same way.
    std::string name = blk.substr(0, 100).c_str();
    std::string prefix = blk.substr(345, 155).c_str();
    if (!prefix.empty()) name = prefix + "/" + name;
    // The PAX path wins over the truncated header name and is cleared so that it applies to one
    // member only.
    names.push_back(pax_path.empty() ? name : pax_path);
    pax_path.clear();
  }
  return names;
}

// The archive with every header's time and checksum blanked.
std::string WithoutTimes(std::string tar) {
  // The 20 bytes from offset 136 cover the 12-byte mtime field and the 8-byte checksum that
  // follows it. The checksum has to go too because it sums every header byte, the time included.
  // Both are set to blanks so two archives differing only in times compare equal.
  for (size_t off = 0; off + 512 <= tar.size();) {
    if (tar.compare(off, 512, std::string(512, '\0')) == 0) break;
    const int64_t size = std::stoll(tar.substr(off + 124, 11), nullptr, 8);
    tar.replace(off + 136, 20, 20, ' ');
    off += 512 + (static_cast<size_t>(size) + 511) / 512 * 512;
  }
  return tar;
}

class CreateTest : public ::testing::Test {
 protected:
  // A fresh temporary base per test; `src` is the tree packed and `out.zol` the usual output path.
  void SetUp() override {
    auto t = util::TempDir::Make("zol-create-test-");
    ASSERT_TRUE(t.ok()) << t.error().message();
    base_ = std::make_unique<util::TempDir>(std::move(*t));
    src_ = base_->path() + "/src";
    pkg_ = base_->path() + "/out.zol";
    ASSERT_EQ(::mkdir(src_.c_str(), 0755), 0);
  }
  // The chmod sets the exact bits asked for, set-id bits such as 04755 included, whatever the
  // umask left at creation.
  void Put(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    Spit(src_ + "/" + rel, content);
    ASSERT_EQ(::chmod((src_ + "/" + rel).c_str(), mode), 0);
  }
  // mkdir's mode is reduced by the umask and drops the set-group-id bit, so the chmod is needed
  // for modes such as 02755 or 01777.
  void MkDir(const std::string& rel, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir((src_ + "/" + rel).c_str(), mode), 0);
    ASSERT_EQ(::chmod((src_ + "/" + rel).c_str(), mode), 0);
  }
  // A failed run is a non-fatal expectation and yields "", so the caller's comparison still
  // reports a readable difference.
  std::string Run(const std::string& prog, std::vector<std::string> args) {
    util::Command cmd;
    cmd.path = prog;
    cmd.args = std::move(args);
    auto out = util::RunProcessOutput(cmd);
    EXPECT_TRUE(out.ok()) << prog << ": " << out.error().message();
    return out.ok() ? *out : "";
  }

  std::unique_ptr<util::TempDir> base_;
  std::string src_, pkg_;
};

// Covers ordering, long names, non-ASCII names, symlinks, hard links, a private directory and a
// set-user-id file in one tree.
TEST_F(CreateTest, WritesTheLayoutOtherToolsRead) {
  const std::string long_name = "long/" + std::string(120, 'n');
  MkDir("a");
  Put("a/x", "x");
  Put("a-b", "ab");
  Put("caf\xc3\xa9", "unicode");
  MkDir("e", 0700);
  ASSERT_EQ(::symlink("a/x", (src_ + "/link").c_str()), 0);
  Put("hl1", "same");
  ASSERT_EQ(::link((src_ + "/hl1").c_str(), (src_ + "/hl2").c_str()), 0);
  MkDir("long");
  Put(long_name, "deep");
  Put("suid", "s", 04755);
  ASSERT_TRUE(CreateTarGz(src_, pkg_).ok());

  const std::string gz = Slurp(pkg_);
  // The gzip header: magic 1f 8b, deflate method 8, no flags (so no file name field), a zero
  // mtime, no extra flags, and 255 as the OS byte.
  const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 255};
  ASSERT_GT(gz.size(), 10u);
  EXPECT_EQ(std::memcmp(gz.data(), header, 10), 0) << "no name, no time in the gzip header";

  const std::string tar = InflateOneMember(gz);
  ASSERT_EQ(tar.size() % 512, 0u);
  // The archive ends in exactly two zero blocks; the block before them is not zero, so the tar is
  // not padded out to a larger record.
  EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
  EXPECT_NE(tar.substr(tar.size() - 1536, 512), std::string(512, '\0')) << "exactly two end blocks, no padding";

  // Each directory before its contents, names within a directory in byte
  // order: "a/x" comes before "a-b" although '-' sorts before '/'.
  const std::vector<std::string> order = {"a",   "a/x",  "a-b",  "caf\xc3\xa9", "e",   "hl1",
                                          "hl2", "link", "long", long_name,     "suid"};
  EXPECT_EQ(RawNames(tar), order);

  // Literal quoting keeps the UTF-8 name unescaped so that it compares byte for byte.
  std::string listing = Run("tar", {"--quoting-style=literal", "-tzf", pkg_});
  std::string want;
  for (const std::string& n : order) want += n + "\n";
  EXPECT_EQ(listing, want) << "GNU tar lists the names as stored: no \"./\", no trailing \"/\"";

  // tarfile prints the type byte ('5' directory, '0' regular, '2' symlink), the octal mode, the
  // size, the link target, and whether a PAX path record was present.
  const char* script =
      "import tarfile, sys\n"
      "for m in tarfile.open(sys.argv[1]):\n"
      "    print(m.name, m.type.decode(), oct(m.mode), m.size, m.linkname, m.pax_headers.get('path', '-') != '-')\n";
  std::string py = Run("python3", {"-c", script, pkg_});
  std::string want_py =
      "a 5 0o755 0  False\n"
      "a/x 0 0o644 1  False\n"
      "a-b 0 0o644 2  False\n"
      "caf\xc3\xa9 0 0o644 7  True\n"
      "e 5 0o700 0  False\n"
      "hl1 0 0o644 4  False\n"
      "hl2 0 0o644 4  False\n"
      "link 2 0o777 0 a/x False\n"
      "long 5 0o755 0  False\n" +
      long_name + " 0 0o644 4  True\n" +
      "suid 0 0o4755 1  False\n";
  EXPECT_EQ(py, want_py) << "both names of a hard link carry the content; PAX only for the long and non-ASCII names";

  // A round trip through the extractor: the long name, the symlink and the second hard link all
  // come back with their content.
  const std::string out = base_->path() + "/out";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  util::Error e = ExtractTarGz(pkg_, out);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(Slurp(out + "/" + long_name), "deep");
  EXPECT_EQ(Slurp(out + "/link"), "x");
  EXPECT_EQ(Slurp(out + "/hl2"), "same");
}

// mtimes of .6 and .4 of a second must round to the nearest second, not be truncated.
TEST_F(CreateTest, RecordsMtimeToTheNearestSecond) {
  Put("up", "u");
  Put("down", "d");
  struct timespec up[2] = {{0, UTIME_OMIT}, {1700000000, 600000000}};
  struct timespec down[2] = {{0, UTIME_OMIT}, {1700000000, 400000000}};
  // UTIME_OMIT leaves the access time as it was; only the modification time is set.
  ASSERT_EQ(::utimensat(AT_FDCWD, (src_ + "/up").c_str(), up, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (src_ + "/down").c_str(), down, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_TRUE(CreateTarGz(src_, pkg_).ok());
  const std::string tar = InflateOneMember(Slurp(pkg_));
  // "down" sorts first; each member is one header plus one data block.
  EXPECT_EQ(tar.substr(136, 12), util::Sprintf("%011o", 1700000000) + std::string(1, '\0'));
  EXPECT_EQ(tar.substr(1024 + 136, 12), util::Sprintf("%011o", 1700000001) + std::string(1, '\0'));
}

// A missing source, a missing output directory, an absolute link and a socket, each with the exact
// message it gives.
TEST_F(CreateTest, FailuresAndWhatTheyLeave) {
  // A missing source fails. Published, it leaves what was there; written
  // into a descriptor, it still closes into a valid archive without members.
  const std::string missing = base_->path() + "/missing";
  Spit(pkg_, "previous");
  EXPECT_EQ(CreateTarGz(missing, pkg_).message(), "lstat " + missing + ": no such file or directory");
  EXPECT_EQ(Slurp(pkg_), "previous");
  const std::string raw = base_->path() + "/raw.zol";
  util::UniqueFd fd(::open(raw.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(WritePackage(missing, fd.get(), raw).error().message(), "lstat " + missing + ": no such file or directory");
  // Two end blocks and nothing else: the archive is closed even though the walk failed at its
  // root.
  EXPECT_EQ(InflateOneMember(Slurp(raw)), std::string(1024, '\0'));

  // The output's parent does not exist, so the failure comes from creating the new file, before
  // any packing.
  EXPECT_EQ(CreateTarGz(src_, base_->path() + "/no/such/out.zol").message(),
            "create output file: open " + base_->path() + "/no/such/out.zol: no such file or directory");

  // An absolute link packs, but the extractor refuses it.
  ASSERT_EQ(::symlink("/etc", (src_ + "/abs").c_str()), 0);
  ASSERT_TRUE(CreateTarGz(src_, pkg_).ok());
  const std::string out = base_->path() + "/out";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  EXPECT_EQ(ExtractTarGz(pkg_, out).message(), "absolute symlink rejected: abs -> /etc");

  // A socket cannot be recorded.
  const std::string sock_path = src_ + "/sock";
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // Checked before strcpy so that the path fits sun_path with its terminating NUL.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  // Closing the descriptor leaves the socket's file in the tree, where the writer meets it.
  EXPECT_EQ(CreateTarGz(src_, pkg_).message(), "tar header " + sock_path + ": sockets not supported");
}

// The new file's mode is 0644 less the umask of 022, both when it replaces a 0600 file and when it
// is new.
TEST_F(CreateTest, ReplacesAnExistingOutputWithAFileOfMode0644) {
  ::umask(022);
  Put("f", "f");
  Spit(pkg_, std::string(100000, 'z'));
  ASSERT_EQ(::chmod(pkg_.c_str(), 0600), 0);
  ASSERT_TRUE(CreateTarGz(src_, pkg_).ok());
  // Four blocks: the header for "f", its one data block and the two end blocks; nothing of the old
  // 100000 bytes is read back.
  EXPECT_EQ(InflateOneMember(Slurp(pkg_)).size(), 512u * 4);
  const std::string fresh = base_->path() + "/fresh.zol";
  ASSERT_TRUE(CreateTarGz(src_, fresh).ok());
  for (const std::string& path : {pkg_, fresh}) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << path;
  }
}

// A tree packed from the plan of its copy holds what the packed copy holds,
// member for member: only the times, each the moment it was made, differ.
// A file gone since the plan fails as the copy's open of it would.
TEST_F(CreateTest, APlannedCopyPacksAsTheCopyItself) {
  // The modes below rely on a umask of 022; the previous one is restored at the end.
  const mode_t old_umask = ::umask(022);
  MkDir("d", 0700);
  MkDir("ro", 0555);
  MkDir("sticky", 01777);
  MkDir("sgid", 02755);
  MkDir("sizes");
  Put("d/empty", "", 0);
  Put("sgid/x", "x", 02750);
  Put("suid", "s", 04755);
  // Sizes just below, at, just above and well beyond 131072 bytes, each filled with a varied
  // pattern rather than one repeated byte.
  for (size_t n : {size_t{131071}, size_t{131072}, size_t{131073}, size_t{300000}}) {
    std::string data(n, 'a');
    for (size_t i = 0; i < n; i += 7) data[i] = static_cast<char>('a' + i % 23);
    Put("sizes/" + std::to_string(n), data);
  }
  Put("ro/f", "r", 0600);
  // With follow_links set, both the copy and the plan read the link as the file it names.
  ASSERT_EQ(::symlink("suid", (src_ + "/link").c_str()), 0);
  ASSERT_EQ(::chmod((src_ + "/ro").c_str(), 0555), 0);

  util::CopyTreeOptions options;
  options.follow_links = true;
  auto plan = util::PlanTreeCopy(src_, options);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  // Packs `top` into `top.zol`, which must not exist yet (O_EXCL), and returns the inflated tar,
  // or the error message when packing fails.
  auto pack = [&](const std::string& top, CopiedTree* copied) {
    const std::string out = top + ".zol";
    util::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    EXPECT_TRUE(fd.valid());
    PackageOptions o;
    o.copied = copied;
    auto digest = WritePackage(top, fd.get(), out, o);
    return digest.ok() ? InflateOneMember(Slurp(out)) : digest.error().message();
  };
  const std::string copy = base_->path() + "/copy", planned = base_->path() + "/planned";
  // Both tops get the same skeleton: an empty `files` directory and a `manifest.json`.
  for (const std::string& top : {copy, planned}) {
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((top + "/files").c_str(), 0755), 0);
    Spit(top + "/manifest.json", "{}");
  }
  auto files = util::Root::Open(copy + "/files");
  ASSERT_TRUE(files.ok());
  ASSERT_TRUE(util::CopyTree(src_, *files, options).ok());
  // `planned/files` stays empty; its members come from the plan read below `src_`, with a umask of
  // 022 and no refusal.
  CopiedTree copied{"files", src_, *plan, 022, nullptr, {}};
  const std::string want = pack(copy, nullptr);
  // Sixteen members: `files` and `manifest.json`, then the fourteen objects copied below `files`
  // (the top itself is not a member).
  EXPECT_EQ(RawNames(want).size(), 16u);
  EXPECT_EQ(WithoutTimes(pack(planned, &copied)), WithoutTimes(want));
  EXPECT_TRUE(copied.failure.ok()) << copied.failure.message();

  // Removing a planned file after planning makes the plan stale. The old output is removed because
  // `pack` opens its output with O_EXCL.
  ASSERT_EQ(::unlink((src_ + "/d/empty").c_str()), 0);
  ASSERT_EQ(::unlink((planned + ".zol").c_str()), 0);
  CopiedTree stale{"files", src_, *plan, 022, nullptr, {}};
  const std::string failed = pack(planned, &stale);
  // The failure reads as the copy's own open of the file would, and the same error is left in
  // `stale.failure`.
  EXPECT_EQ(failed, "open " + src_ + "/d/empty: no such file or directory");
  EXPECT_EQ(stale.failure.message(), failed);
  ::umask(old_umask);
}

}  // namespace
}  // namespace pkgfmt
