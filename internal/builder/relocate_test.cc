/*
 * Exercises RelocateFiles on real trees built with the tree helpers. It checks where each source
 * directory lands and which source wins when several share a destination. It checks that the first
 * source is renamed and later ones merged, the exact texts of merge conflicts, and how links
 * broken by relocation are rewritten. It also checks that links planted in the package never let a
 * move write outside the trees. The RelocateTest fixture gives each test an empty "files" source
 * and "relocated" destination under the temporary directory. The hostile cases run once per
 * setting of the beneath fallback, with a canary directory beside both trees.
 */
#include "internal/builder/relocate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/builder/tree_testing.h"
#include "internal/pkgfmt/member_rules.h"
#include "internal/util/beneath.h"

namespace builder {
namespace {

using namespace testing;  // the tree helpers

// Both trees sit under tmp_, so a sibling such as "outside" is reachable by a link from either
// tree yet lies outside both.
class RelocateTest : public testing::TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    src_ = tmp_->path() + "/files";
    dst_ = tmp_->path() + "/relocated";
    ASSERT_TRUE(util::MkdirAll(src_, 0755).ok());
    ASSERT_TRUE(util::MkdirAll(dst_, 0755).ok());
  }
  // The error of relocating `tree`, laid out as a new source, into an empty
  // destination.
  std::string RelocateFresh(const std::vector<std::string>& tree) {
    // Table cases share one fixture, so each case clears both trees first; RelocateFiles expects
    // an empty destination.
    EXPECT_TRUE(util::RemoveAll(src_).ok());
    EXPECT_TRUE(util::RemoveAll(dst_).ok());
    EXPECT_TRUE(util::MkdirAll(dst_, 0755).ok());
    MakeTree(src_, tree);
    // Only the message is returned, so a table can compare the full wrapped text, paths included.
    return RelocateFiles(src_, dst_).message();
  }

  std::string src_, dst_;
};

// "f", "d" and "l" lines create a file with its content, a directory and a link with its text. The
// files README and usr/README and the links toplink, usr/linked and usr/lib32 are not directories
// and appear nowhere in the listing.
TEST_F(RelocateTest, EachSourceLandsInItsPlace) {
  MakeTree(src_, {
                     "f bin/a bin",         "f sbin/b sbin",         "f usr/bin/c usr-bin",
                     "f usr/sbin/d usr-sbin", "f lib/e lib",         "f lib64/f lib64",
                     "f usr/lib/g usr-lib", "f usr/lib64/h usr-lib64", "f share/i share",
                     "f usr/share/doc/j usr-share", "f etc/k etc",   "f app/l app",
                     "f opt/x/y opt",       "f usr/local/bin/tool local", "f usr/include/m.h include",
                     "d srv/empty",         "f README readme",       "l toplink bin",
                     "f usr/README usr-readme", "l usr/linked bin",  "l usr/lib32 lib",
                 });
  ASSERT_TRUE(RelocateFiles(src_, dst_).ok());
  // Seven sources fold into bin, lib and share; opt, usr/local, usr/include and srv go under
  // rootfs-overlay with their paths kept.
  EXPECT_EQ(FileListing(dst_), (std::vector<std::string>{
                                   "f 0644 /app/l = app",
                                   "f 0644 /bin/a = bin",
                                   "f 0644 /bin/b = sbin",
                                   "f 0644 /bin/c = usr-bin",
                                   "f 0644 /bin/d = usr-sbin",
                                   "f 0644 /etc/k = etc",
                                   "f 0644 /lib/e = lib",
                                   "f 0644 /lib/f = lib64",
                                   "f 0644 /lib/g = usr-lib",
                                   "f 0644 /lib/h = usr-lib64",
                                   "f 0644 /rootfs-overlay/opt/x/y = opt",
                                   "f 0644 /rootfs-overlay/usr/include/m.h = include",
                                   "f 0644 /rootfs-overlay/usr/local/bin/tool = local",
                                   "f 0644 /share/doc/j = usr-share",
                                   "f 0644 /share/i = share",
                               }));
  // FileListing shows only files, so the empty directory's arrival is checked with lstat.
  struct stat st;
  EXPECT_EQ(::lstat((dst_ + "/rootfs-overlay/srv/empty").c_str(), &st), 0) << "empty directories move too";
}

// For one relative path the later source wins: usr/sbin over usr/bin over
// sbin over bin, usr/lib64 over usr/lib over lib64 over lib, usr/share over
// share. Each row leaves out the sources above it.
TEST_F(RelocateTest, LaterSourcesWinInWalkOrder) {
  // The last entry of sources is the one expected to win, since later sources merge over earlier
  // ones.
  struct Case {
    std::vector<std::string> sources;
    std::string dest;
  } cases[] = {
      {{"bin", "sbin", "usr/bin", "usr/sbin"}, "bin"},
      {{"bin", "sbin", "usr/bin"}, "bin"},
      {{"bin", "sbin"}, "bin"},
      {{"lib", "lib64", "usr/lib", "usr/lib64"}, "lib"},
      {{"lib", "lib64", "usr/lib"}, "lib"},
      {{"lib", "lib64"}, "lib"},
      {{"share", "usr/share"}, "share"},
  };
  // Each row is built by several MakeTree calls, so the trees are reset by hand rather than
  // through RelocateFresh.
  for (const auto& c : cases) {
    ASSERT_TRUE(util::RemoveAll(src_).ok());
    ASSERT_TRUE(util::RemoveAll(dst_).ok());
    ASSERT_TRUE(util::MkdirAll(dst_, 0755).ok());
    // Every source writes the same two names, sub/tool and only-x, each holding the source's own
    // path, so each later merge replaces both. For {"bin", "sbin", "usr/bin"}, sub/tool ends up
    // reading "usr/bin".
    for (const auto& s : c.sources) MakeTree(src_, {"f " + s + "/sub/tool " + s, "f " + s + "/only-" + "x " + s});
    ASSERT_TRUE(RelocateFiles(src_, dst_).ok()) << c.sources.back();
    EXPECT_EQ(Slurp(dst_ + "/" + c.dest + "/sub/tool"), c.sources.back());
  }
}

// There is no top-level lib, so lib64 is the first source for "lib", and usr/lib64 is merged into
// it.
TEST_F(RelocateTest, FirstSourceMovesWholeAndLaterOnesMerge) {
  MakeTree(src_, {"f lib64/a.so a", "d lib64/private", "f usr/lib64/b.so b", "l usr/lib64/a.so b.so",
                  "f usr/lib64/private/c c"});
  ::chmod((src_ + "/lib64/private").c_str(), 0700);
  ::chmod((src_ + "/usr/lib64/private").c_str(), 0755);
  struct stat before;
  ASSERT_EQ(::lstat((src_ + "/lib64").c_str(), &before), 0);
  ASSERT_TRUE(RelocateFiles(src_, dst_).ok());
  struct stat after;
  ASSERT_EQ(::lstat((dst_ + "/lib").c_str(), &after), 0);
  // A rename keeps the inode; a copy would have given the destination a new one.
  EXPECT_EQ(after.st_ino, before.st_ino) << "lib64 is renamed, not copied";
  // The existing private directory keeps its 0700, not the 0755 of the merged source. The link
  // a.so replaces the file a.so that lib64 brought.
  EXPECT_EQ(Listing(dst_ + "/lib"), (std::vector<std::string>{
                                        "l /a.so -> b.so",
                                        "f 0644 /b.so = b",
                                        "d 0700 /private",
                                        "f 0644 /private/c = c",
                                    }));
}

// The expected texts end with the failing call and the system's error text. The third case uses
// the "move usr/%s" form, which names the source relative to the tree.
TEST_F(RelocateTest, MergeConflictsFail) {
  struct Case {
    std::string name;
    std::vector<std::string> tree;
    std::string want;
  } cases[] = {
      {"directory meets file", {"f bin/x file", "f sbin/x/y y"},
       "move " + src_ + "/sbin -> " + dst_ + "/bin: mkdir " + dst_ + "/bin/x: not a directory"},
      {"file meets directory", {"f bin/x/y y", "f sbin/x file"},
       "move " + src_ + "/sbin -> " + dst_ + "/bin: rename " + src_ + "/sbin/x " + dst_ +
           "/bin/x: is a directory"},
      {"link meets non-empty directory", {"f bin/x/y y", "l usr/bin/x y"},
       "move usr/bin -> " + dst_ + "/bin: remove " + dst_ + "/bin/x: directory not empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelocateFresh(c.tree), c.want) << c.name;
  }
}

// A link that relocation would leave dangling, or that the packer would
// refuse, is rewritten to name in the sandbox (files at /app, rootfs-overlay
// over "/") what it named in the Debian layout: the target's new place when
// the package holds it, else the Debian path itself, in the base layer. Links
// that resolve as they are keep their text.
TEST_F(RelocateTest, BrokenLinksNameTheirDebianTargetsFromTheSandbox) {
  // Worked cases: usr/lib/ssl/cert.pem names a file the package lacks, so from /app/lib/ssl it
  // climbs three levels to "/" and names the base layer's path. usr/bin/up climbed two levels from
  // usr/bin, but from bin that leaves the tree, so it becomes ../etc/ssl/openssl.cnf.
  MakeTree(src_, {
                     // graphviz: sbin merges into bin.
                     "x usr/sbin/libgvc6-config-update dot", "l usr/bin/dot ../sbin/libgvc6-config-update",
                     "l usr/bin/neato dot",
                     // openssl: into the package, and into the base.
                     "f etc/ssl/openssl.cnf cnf", "d etc/ssl/certs",
                     "l usr/lib/ssl/openssl.cnf /etc/ssl/openssl.cnf", "l usr/lib/ssl/certs /etc/ssl/certs",
                     "l usr/lib/ssl/cert.pem /etc/ssl/certs/ca-certificates.crt",
                     // kmod: between top-level directories.
                     "x bin/kmod k", "l sbin/depmod /bin/kmod",
                     // Relative, climbing out of the tree's new shape.
                     "l usr/share/tool/data ../../lib/tool/data", "f usr/lib/tool/data d",
                     "l usr/bin/up ../../etc/ssl/openssl.cnf", "l usr/bin/far ../../../../../../usr/bin/dot",
                     // Seen over "/" from the overlay.
                     "x usr/local/bin/helper h", "l usr/local/bin/to-app /usr/bin/dot",
                     "l usr/local/bin/to-overlay helper", "l opt/x/lib ../../usr/lib/tool",
                     "l opt/x/python /usr/bin/python3", "l usr/bin/to-opt /opt/x/lib",
                     // Resolving as they stand, and a loop.
                     "l usr/share/man/man1/neato.1.gz dot.1.gz", "f usr/share/man/man1/dot.1.gz m",
                     "l usr/lib/self .", "l usr/bin/loop loop",
                 });
  ASSERT_TRUE(RelocateFiles(src_, dst_).ok());
  const std::vector<std::string> links = LinkListing(dst_);
  EXPECT_EQ(links, (std::vector<std::string>{
                       "l /bin/depmod -> kmod",
                       "l /bin/dot -> libgvc6-config-update",
                       "l /bin/far -> dot",
                       "l /bin/loop -> loop",
                       "l /bin/neato -> dot",
                       "l /bin/to-opt -> ../../opt/x/lib",
                       "l /bin/up -> ../etc/ssl/openssl.cnf",
                       "l /lib/self -> .",
                       "l /lib/ssl/cert.pem -> ../../../etc/ssl/certs/ca-certificates.crt",
                       "l /lib/ssl/certs -> ../../etc/ssl/certs",
                       "l /lib/ssl/openssl.cnf -> ../../etc/ssl/openssl.cnf",
                       "l /rootfs-overlay/opt/x/lib -> ../../app/lib/tool",
                       "l /rootfs-overlay/opt/x/python -> ../../usr/bin/python3",
                       "l /rootfs-overlay/usr/local/bin/to-app -> ../../../app/bin/dot",
                       "l /rootfs-overlay/usr/local/bin/to-overlay -> helper",
                       "l /share/man/man1/neato.1.gz -> dot.1.gz",
                       "l /share/tool/data -> ../../lib/tool/data",
                   }));
  // The packer's own check accepts every text: none leads above the package.
  for (const std::string& l : links) {
    // For "l /bin/depmod -> kmod", " -> " starts at index 13, so the ten characters after "l /"
    // give "bin/depmod".
    const std::string place = l.substr(3, l.find(" -> ") - 3);
    // '2' is the tar type flag for a symbolic link, so each text is checked as a link member at
    // its place under "files/".
    EXPECT_TRUE(pkgfmt::CheckMember("files/" + place, '2', l.substr(l.find(" -> ") + 4)).ok()) << l;
  }
}

// Links the package planted never carry a merge outside; a later file over a
// planted link replaces the link itself.
class RelocateHostileTest : public RelocateTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The parameter chooses the resolution path, and the canary is created beside src_ and dst_,
  // where no move may reach.
  void SetUp() override {
    RelocateTest::SetUp();
    util::SetBeneathFallbackForTesting(GetParam());
    MakeTree(tmp_->path(), {"f outside/canary canary"});
  }
  // Resets the fallback so it does not carry over into other tests.
  void TearDown() override { util::SetBeneathFallbackForTesting(false); }
  void ExpectOutsideUntouched(const std::string& label) {
    EXPECT_EQ(Listing(Path("outside")), (std::vector<std::string>{"f 0644 /canary = canary"})) << label;
  }
};

TEST_P(RelocateHostileTest, PlantedLinksAreNeverFollowedOut) {
  const std::string out = Path("outside");
  // All three cases must fail with this suffix after the move's own prefix, naming the planted
  // link inside the destination.
  const std::string escape = ": " + dst_ + "/bin/x: a symbolic link on the way leads out of the tree";
  struct Case {
    std::string name;
    std::vector<std::string> tree;
    std::string want;
  } cases[] = {
      {"absolute link, then a directory through it", {"l bin/x " + out, "f sbin/x/evil e"},
       "move " + src_ + "/sbin -> " + dst_ + "/bin" + escape},
      {"relative chain out", {"l bin/up ..", "l bin/x up/../outside", "f usr/bin/x/evil e"},
       "move usr/bin -> " + dst_ + "/bin" + escape},
      {"merge into a link to a directory outside", {"l bin/x " + out, "l usr/sbin/x/evil /etc/passwd"},
       "move usr/sbin -> " + dst_ + "/bin" + escape},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelocateFresh(c.tree), c.want) << c.name;
    // A failure alone is not enough: the canary's listing must also be unchanged after every case.
    ExpectOutsideUntouched(c.name);
  }
}

TEST_P(RelocateHostileTest, LinksInPlaceOfFilesAndOfUsrAreNotWrittenThrough) {
  const std::string out = Path("outside");
  // sbin/tool merges over the link bin/tool. usr is a link rather than a directory, so it is
  // dropped instead of being followed to the canary.
  MakeTree(src_, {"l bin/tool " + out + "/canary", "f sbin/tool replaced", "l usr " + out});
  ASSERT_TRUE(RelocateFiles(src_, dst_).ok());
  // Only the replaced file remains, so the later file replaced the link itself and left the
  // canary's content alone.
  EXPECT_EQ(FileListing(dst_), (std::vector<std::string>{"f 0644 /bin/tool = replaced"}));
  ExpectOutsideUntouched("file over link");
}

// The name generator labels the true run "Fallback" and the false run "Openat2", so each hostile
// test appears once under each name.
INSTANTIATE_TEST_SUITE_P(Beneath, RelocateHostileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fallback" : "Openat2"; });

}  // namespace
}  // namespace builder
