/*
 * Checks that the packer's rule check and install's extractor give the same verdict, in the same
 * words, for the same members; an empty message means accepted. The first test writes small
 * packages in memory, each holding a fixed "files" and "files/a" plus one member under test. It
 * compares CheckMember's message with what extracting that package reports. The second builds real
 * trees holding symbolic links. It packs each tree once with extractor_rules through WritePackage
 * and once without rules through CreateTarGz, then extracts the unchecked one, and both must
 * refuse with the same text.
 */
#include "internal/pkgfmt/member_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/pkgfmt/extract.h"
#include "internal/pkgfmt/gzip_sink.h"
#include "internal/pkgfmt/pack_tree.h"
#include "internal/pkgfmt/sinks.h"
#include "internal/pkgfmt/tar_writer.h"
#include "internal/testing/files.h"
#include "internal/util/fd.h"
#include "internal/util/files.h"
#include "internal/util/tempdir.h"

namespace pkgfmt {
namespace {

using testutil::Spit;

// Only name, type, mode and link text are set; directories get 0755 and every other type 0644.
TarHeader Header(const std::string& name, char type, const std::string& linkname) {
  TarHeader h;
  h.name = name;
  h.type = type;
  h.mode = type == kTypeDir ? 0755 : 0644;
  h.linkname = linkname;
  return h;
}

class MemberRulesTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary directory; dest_ is only a path here and is made by
  // Extracted.
  void SetUp() override {
    auto t = util::TempDir::Make("zol-member-rules-test-");
    ASSERT_TRUE(t.ok()) << t.error().message();
    tmp_ = std::make_unique<util::TempDir>(std::move(*t));
    dest_ = tmp_->path() + "/dest";
  }
  // What install's extractor says of the package at `pkg`, in a fresh
  // directory named "dest".
  std::string Extracted(const std::string& pkg) {
    // Removing and recreating dest gives every extraction an empty directory. The first call finds
    // no dest, so RemoveAll must accept a missing path.
    EXPECT_TRUE(util::RemoveAll(dest_).ok());
    EXPECT_EQ(::mkdir(dest_.c_str(), 0755), 0);
    return ExtractTarGz(pkg, dest_).message();
  }

  std::unique_ptr<util::TempDir> tmp_;
  std::string dest_;
};

// Every member is judged by CheckMember, which the builder's packer holds
// each member to, and by the extractor, in a package that also holds
// "files" and "files/a".
TEST_F(MemberRulesTest, PackerAndExtractorGiveOneVerdictInOneText) {
  struct Case {
    std::string name;
    char type;
    std::string link;
    std::string want;
  };
  // A case's want is both CheckMember's message and the extractor's. For "./", MemberName leaves
  // an empty name, hence the two spaces after "rejected:". The "../dest/files/a" case escapes
  // because HardLinkPlace keeps the leading "..", even though unpacking into "dest" would land it
  // back inside.
  const Case cases[] = {
      {"files/bin/tool", kTypeReg, "", ""},
      {"./files/x", kTypeReg, "", ""},
      {"files/notes..txt", kTypeReg, "", "path with .. rejected: files/notes..txt"},
      {"files/a..b", kTypeDir, "", "path with .. rejected: files/a..b"},
      {"/etc/x", kTypeFifo, "", "absolute path rejected: /etc/x"},
      {".//etc/x", kTypeReg, "", "absolute path rejected: /etc/x"},
      {"files/lib/libx.so", kTypeSymlink, "libx.so.1", ""},
      {"files/bin/sh", kTypeSymlink, "../lib/busybox", ""},
      {"files/up", kTypeSymlink, "..", ""},
      {"files/dot", kTypeSymlink, ".", ""},
      {"files/abs", kTypeSymlink, "/etc/passwd", "absolute symlink rejected: files/abs -> /etc/passwd"},
      {"files/esc", kTypeSymlink, "../../x",
       "symlink escape rejected: files/esc -> ../../x (resolves outside package)"},
      {"top", kTypeSymlink, "../x", "symlink escape rejected: top -> ../x (resolves outside package)"},
      // A trailing "/" does not make the link's directory the link itself.
      {"files/d/", kTypeSymlink, "../..", "symlink escape rejected: files/d/ -> ../.. (resolves outside package)"},
      // A link that is the top itself reads its text from above the package.
      {"./", kTypeSymlink, "files", "symlink escape rejected:  -> files (resolves outside package)"},
      {"files/h", kTypeHardLink, "files/a", ""},
      {"files/h", kTypeHardLink, "./files/a", ""},
      {"files/h", kTypeHardLink, "/files/a", ""},
      {"files/h", kTypeHardLink, "../x", "hard link escape rejected: files/h -> ../x"},
      {"files/h", kTypeHardLink, "/../x", "hard link escape rejected: files/h -> /../x"},
      // Back in only through the name of the directory it is unpacked in.
      {"files/h", kTypeHardLink, "../dest/files/a", "hard link escape rejected: files/h -> ../dest/files/a"},
  };
  // One package file is overwritten for every case.
  const std::string pkg = tmp_->path() + "/one.zol";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " -> " + c.link);
    EXPECT_EQ(CheckMember(c.name, c.type, c.link).message(), c.want);
    MemorySink mem;
    auto gz = GzipSink::Make(&mem, 1);
    ASSERT_TRUE(gz.ok());
    TarWriter tw(gz->get());
    // "files" and "files/a" come first so that hard links to files/a have a target already
    // unpacked.
    for (const TarHeader& h : {Header("files", kTypeDir, ""), Header("files/a", kTypeReg, ""),
                               Header(c.name, c.type, c.link)}) {
      ASSERT_TRUE(tw.WriteHeader(h).ok());
    }
    ASSERT_TRUE(tw.Close().ok());
    ASSERT_TRUE((*gz)->Close().ok());
    Spit(pkg, mem.data());
    EXPECT_EQ(Extracted(pkg), c.want);
  }
}

// Trees packed as the builder packs them, with the extractor's rules, and
// packed without them and then extracted: the same refusal in both.
TEST_F(MemberRulesTest, TreesThePackerRefusesTheExtractorRefusesInTheSameWords) {
  struct Case {
    std::string what;
    std::function<void(const std::string& tree)> make;
    std::string want;
  };
  // A failed ASSERT here ends only this lambda; the failure is still recorded for the test.
  const auto link = [](const std::string& target, const std::string& path) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  };
  // In the last case, d/dot points at d itself. Read lexically, d/dot/../../x cleans to x, so
  // CheckMember passes it. Followed through the link, dot/.. is the tree's top and ../x lies above
  // it, which only the tree-aware check and the extractor catch.
  const Case cases[] = {
      {"sound", [&](const std::string& t) { link("../a", t + "/d/l"); }, ""},
      {"two dots in a name", [](const std::string& t) { Spit(t + "/d/notes..txt", "x"); },
       "path with .. rejected: d/notes..txt"},
      {"absolute link", [&](const std::string& t) { link("/etc", t + "/d/abs"); },
       "absolute symlink rejected: d/abs -> /etc"},
      {"escaping link", [&](const std::string& t) { link("../../etc", t + "/d/z"); },
       "symlink escape rejected: d/z -> ../../etc (resolves outside package)"},
      {"link through a link to the top",
       [&](const std::string& t) {
         link(".", t + "/d/dot");
         link("dot/../../x", t + "/d/z");
       },
       "symlink escape rejected: d/z -> dot/../../x (resolves outside package)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The tree is removed and rebuilt for each case, always with d/ and the file a that "sound"
    // points at.
    const std::string tree = tmp_->path() + "/tree";
    ASSERT_TRUE(util::RemoveAll(tree).ok());
    ASSERT_TRUE(util::MkdirAll(tree + "/d", 0755).ok());
    Spit(tree + "/a", "a");
    c.make(tree);

    const std::string checked = tmp_->path() + "/checked.zol";
    util::UniqueFd fd(::open(checked.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    PackageOptions with_rules;
    with_rules.extractor_rules = true;
    EXPECT_EQ(WritePackage(tree, fd.get(), checked, with_rules).error().message(), c.want);

    const std::string unchecked = tmp_->path() + "/unchecked.zol";
    // CreateTarGz packs with default options, so any refusal of this package comes from the
    // extractor alone.
    ASSERT_TRUE(CreateTarGz(tree, unchecked).ok());
    EXPECT_EQ(Extracted(unchecked), c.want);
  }
}

}  // namespace
}  // namespace pkgfmt
