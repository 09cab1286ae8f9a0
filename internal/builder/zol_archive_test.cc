/*
 * Tests the builder's package writers on a scratch tree: the fixture gives each test a source
 * directory holding one file "a" and an empty output directory. WriteZOL publishes an application
 * package the way a build does: it creates a util::AtomicFile, writes the archive through its
 * descriptor, and commits only when the archive succeeds. The tests check four things. A refused
 * member fails with the extractor's words and leaves the earlier package and no stray file. One or
 * eight deflate threads give identical bytes that GNU tar and pkgfmt both unpack to the source.
 * Each writer words a failed open or read in its own terms. Base packages skip the member rules
 * and use the fastest gzip level.
 */
#include "internal/builder/zol_archive.h"

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkgfmt/checksum.h"
#include "internal/pkgfmt/extract.h"
#include "internal/pkgfmt/pack_tree.h"
#include "internal/builder/tree_testing.h"
#include "internal/testing/files.h"
#include "internal/testing/require.h"
#include "internal/util/atomic_file.h"
#include "internal/util/files.h"
#include "internal/util/tempdir.h"

namespace builder {
namespace {

using testutil::Slurp;
using testutil::Spit;

// The entries of dir other than "." and "..", in readdir order. The tests use it to prove that a
// failed build leaves nothing in the output directory beside the published package.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  return out;
}

class ArchiveTest : public testing::TreeTest {
 protected:
  // The single file "a" gives every package at least one member. Keeping the output in its own
  // directory lets Names(out_) see only what was published.
  void SetUp() override {
    TreeTest::SetUp();
    src_ = tmp_->path() + "/src";
    out_ = tmp_->path() + "/out";
    ASSERT_EQ(mkdir(src_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
    Spit(src_ + "/a", "alpha");
  }
  std::string src_, out_;
};

// The application package of `src` published at `out` (the way PackZOL
// publishes it, without the sidecars).
util::Error WriteZOL(const std::string& src, const std::string& out, std::string* digest, int threads = 0) {
  // The file is created before the archive is written. If CreateZOLArchive fails,
  // ZOL_ASSIGN_OR_RETURN returns before Commit, so nothing is renamed over the real name. digest
  // is set only on success.
  auto file = util::AtomicFile::Create(out, 0644);
  if (!file.ok()) return file.error();
  ZOL_ASSIGN_OR_RETURN(std::string written, CreateZOLArchive(src, file->fd(), out, threads));
  if (digest != nullptr) *digest = written;
  return file->Commit();
}

TEST_F(ArchiveTest, TreesInstallWouldRefuseFailWithTheExtractorsWords) {
  std::string pkg = out_ + "/p.zol";
  std::string digest;
  ASSERT_TRUE(WriteZOL(src_, pkg, &digest).ok());
  std::string first = Slurp(pkg);
  ASSERT_FALSE(first.empty());
  // The returned digest must be the checksum of exactly the bytes that ended up under the real
  // name.
  EXPECT_EQ(digest, *pkgfmt::ComputeBytesChecksum(first));

  struct Breaker {
    std::string what;
    std::function<void(const std::string&)> make;
    std::string want_prefix;
  };
  // Each case adds "z" (and sometimes "dot") to the tree and gives the start the error message
  // must have.
  const std::vector<Breaker> breakers = {
      {"escaping link", [](const std::string& d) { ASSERT_EQ(symlink("../../etc", (d + "/z").c_str()), 0); },
       "symlink escape rejected: z -> ../../etc"},
      {"link through a link to the top", [](const std::string& d) {
         ASSERT_EQ(symlink(".", (d + "/dot").c_str()), 0);
         // "dot" alone is harmless, but "dot/../x" becomes "./../x" through it, that is "../x",
         // one level above the package top.
         ASSERT_EQ(symlink("dot/../x", (d + "/z").c_str()), 0);
       }, "symlink escape rejected: z -> dot/../x (resolves outside package)"},
      {"socket", [](const std::string& d) {
         // Binding a unix socket leaves a socket file at z. The path plus its NUL must fit in
         // sun_path, which the ASSERT_LT checks first.
         int s = socket(AF_UNIX, SOCK_STREAM, 0);
         struct sockaddr_un addr = {};
         addr.sun_family = AF_UNIX;
         std::string p = d + "/z";
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         memcpy(addr.sun_path, p.c_str(), p.size() + 1);
         ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         close(s);
       }, "tar header " },
  };
  for (const auto& b : breakers) {
    SCOPED_TRACE(b.what);
    // The previous case's "z" and "dot" are cleared, so each case starts from the tree with only
    // "a".
    ASSERT_TRUE(util::RemoveAll(src_ + "/z").ok());
    ASSERT_TRUE(util::RemoveAll(src_ + "/dot").ok());
    b.make(src_);
    util::Error err = WriteZOL(src_, pkg, &digest);
    // rfind with position 0 returns 0 only when the message starts with want_prefix.
    EXPECT_EQ(err.message().rfind(b.want_prefix, 0), 0u) << err.message();
    // After a refused build, the published package still holds the first build's bytes and the
    // output directory holds only it.
    EXPECT_EQ(Slurp(pkg), first);
    EXPECT_EQ(Names(out_), std::vector<std::string>{"p.zol"});
  }
}

TEST_F(ArchiveTest, OneOrEightThreadsWriteTheSamePackageThatGnuTarExtracts) {
  // Several deflate blocks: a large file of varied content, small files and
  // a link around it.
  ASSERT_TRUE(util::MkdirAll(src_ + "/files/lib/deep", 0755).ok());
  std::string big;
  // The loop grows the content to at least 3 MiB. Multiplying by 2654435761 modulo 100003 varies
  // the numbers. Every 97th line adds a run of 1 + i % 500 copies of one byte (i = 97 adds 98
  // bytes), so the content spans several deflate blocks.
  for (int i = 0; big.size() < (3u << 20); ++i) {
    big += "line " + std::to_string(i * 2654435761u % 100003) + " of the library\n";
    if (i % 97 == 0) big += std::string(1 + i % 500, static_cast<char>(i));
  }
  Spit(src_ + "/files/lib/libbig.so", big);
  // Twenty files n0 to n19 of i * 300 bytes (n0 empty, n19 5700 bytes), cycling through 'x', 'y'
  // and 'z'.
  for (int i = 0; i < 20; ++i) Spit(src_ + "/files/lib/deep/n" + std::to_string(i), std::string(i * 300, 'x' + i % 3));
  ASSERT_EQ(symlink("libbig.so", (src_ + "/files/lib/libbig.so.1").c_str()), 0);

  std::string d1, d8;
  ASSERT_TRUE(WriteZOL(src_, out_ + "/one.zol", &d1, 1).ok());
  ASSERT_TRUE(WriteZOL(src_, out_ + "/eight.zol", &d8, 8).ok());
  const std::string one = Slurp(out_ + "/one.zol");
  // A plain bool keeps a failure to the words "the bytes differ" instead of printing both
  // multi-megabyte packages.
  EXPECT_TRUE(one == Slurp(out_ + "/eight.zol")) << "the bytes differ";
  EXPECT_EQ(d1, d8);

  for (const char* pkg : {"one", "eight"}) {
    SCOPED_TRACE(pkg);
    const std::string by_tar = tmp_->path() + "/" + pkg + "-tar";
    const std::string ours = tmp_->path() + "/" + pkg + "-ours";
    ASSERT_EQ(mkdir(by_tar.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(ours.c_str(), 0755), 0);
    ASSERT_EQ(std::system(("tar -xzf '" + out_ + "/" + pkg + ".zol' -C '" + by_tar + "'").c_str()), 0);
    ASSERT_TRUE(pkgfmt::ExtractTarGz(out_ + "/" + pkg + ".zol", ours).ok());
    for (const std::string& dest : {by_tar, ours}) {
      // --no-dereference compares links as links, so libbig.so.1 must come back as a symlink in
      // both extractions, not as a copy.
      EXPECT_EQ(std::system(("diff -r --no-dereference '" + src_ + "' '" + dest + "'").c_str()), 0) << dest;
    }
  }
}

TEST_F(ArchiveTest, EachWriterWordsAFailedContentCopyInItsOwnTerms) {
  // The failing files are bind-mounted over src/z, and mounting needs root.
  ZOL_REQUIRE(::geteuid() == 0, "needs root to mount");
  // Stand-ins no ordinary file gives: a write-only sysfs attribute, which even
  // root cannot open for reading, and process memory, which fails its first
  // read at offset 0.
  const std::string write_only = "/sys/bus/platform/drivers_probe";
  ZOL_REQUIRE(::access(write_only.c_str(), F_OK) == 0, "needs " + write_only);
  const std::string file = src_ + "/z";
  struct Writer {
    std::string name;
    std::function<util::Error(const std::string& out)> write;
    std::string open_error, read_error;
  };
  // The same underlying errno texts for all three writers; they differ only in the context each
  // writer wraps around them, and the base writer adds none.
  const std::string open_cause = "open " + file + ": permission denied";
  const std::string read_cause = "read " + file + ": input/output error";
  const Writer writers[] = {
      {"package archive", [&](const std::string& out) { return pkgfmt::CreateTarGz(src_, out); },
       "open " + file + ": " + open_cause, "copy " + file + " to tar: " + read_cause},
      {"application", [&](const std::string& out) { return WriteZOL(src_, out, nullptr); },
       "open file " + file + ": " + open_cause, "copy file to tar: " + read_cause},
      {"base layer", [&](const std::string& out) { return CreateBaseZOLArchive(src_, out); }, open_cause, read_cause},
  };
  // A bind mount needs an existing target, so z is created empty first.
  Spit(file, "");
  // The thread unshares its mount namespace and marks "/" recursively private, so the bind mounts
  // over z do not propagate to the host. The writers run inside this thread so that they see the
  // mounts.
  std::thread t([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount("", "/", "", MS_REC | MS_PRIVATE, ""), 0);
    for (const auto& [source, want] : {std::pair{write_only, &Writer::open_error},
                                       std::pair{std::string("/proc/self/mem"), &Writer::read_error}}) {
      ASSERT_EQ(::mount(source.c_str(), file.c_str(), "", MS_BIND, ""), 0) << source;
      for (const Writer& w : writers) {
        // The member pointer picks open_error for the write-only source and read_error for
        // /proc/self/mem.
        EXPECT_EQ(w.write(out_ + "/p.zol").message(), w.*want) << w.name << " " << source;
      }
      // Detaching the mount puts the empty z back before the next source is bound over it.
      ASSERT_EQ(::umount2(file.c_str(), MNT_DETACH), 0);
    }
  });
  t.join();
}

TEST_F(ArchiveTest, BasePackagesAreNotHeldToTheMemberRules) {
  // A base package's tree is the builder's own; only application trees come
  // from foreign packages.
  ASSERT_EQ(symlink("/etc", (src_ + "/abs").c_str()), 0);
  // The absolute link to /etc would be refused in an application package; the base writer accepts
  // it.
  EXPECT_TRUE(CreateBaseZOLArchive(src_, out_ + "/b.zol").ok());
  std::string data = Slurp(out_ + "/b.zol");
  ASSERT_GT(data.size(), 10u);
  // A gzip header is 10 bytes, and byte 8 is its XFL flag, where 4 marks the fastest compression.
  EXPECT_EQ(static_cast<unsigned char>(data[8]), 4);  // XFL: fastest level
}

}  // namespace
}  // namespace builder
