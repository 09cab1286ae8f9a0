#include "internal/builder/pack.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "internal/builder/tree_testing.h"
#include "internal/util/dir_list.h"
#include "internal/util/tempdir.h"

namespace builder {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

pkgfmt::Manifest Sound() {
  // The version's literal form trips a false -Wrestrict of GCC 12 at -O3.
  pkgfmt::Manifest m = GenerateManifest("org.example.t", "t", std::string("1"), "x86_64", "ubuntu24.04");
  m.Entry.Command = "/app/bin/t";
  m.Build.SourceType = "rpm";
  m.Build.OriginalPackage = "t.rpm";
  return m;
}

// Every source ends in these two steps; whatever a source's metadata says, a
// name that install refuses stops the build before a file is written.
TEST(PackSteps, RefuseNamesInstallRefuses) {
  struct Case {
    std::string what;
    void (*change)(pkgfmt::Manifest&);
    std::string want;
  };
  const Case cases[] = {
      {"id from a package named ..", [](pkgfmt::Manifest& m) { m.ID = "com.calderim..x"; },
       "package id \"com.calderim..x\" is not usable as a directory name"},
      {"version with a backslash", [](pkgfmt::Manifest& m) { m.Version = "1\\2"; },
       "package version \"1\\\\2\" is not usable as a directory name"},
      {"base-layer id", [](pkgfmt::Manifest& m) { m.ID = "com.calderim.base.t"; },
       "package id \"com.calderim.base.t\": application ids may not begin with \"base.\" or "
       "\"com.calderim.base.\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tmp = util::TempDir::Make("zol-pack-test-");
    ASSERT_TRUE(tmp.ok());
    const std::string build = tmp->path() + "/build", out = tmp->path() + "/out";
    testing::MakeTree(build, {"x files/bin/t #!/bin/sh"});
    pkgfmt::Manifest m = Sound();
    c.change(m);

    EXPECT_EQ(WriteBuildArtifacts(build, out, m).message(), c.want);
    EXPECT_FALSE(Exists(build + "/manifest.json"));
    EXPECT_FALSE(Exists(out));

    // A manifest put there by other means is held to the same rule.
    ASSERT_TRUE(WriteZOLManifest(build, m).ok());
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    EXPECT_EQ(PackZOL(build, out + "/p.zol", "").message(), c.want);
    EXPECT_EQ(testing::Listing(out), std::vector<std::string>{});
  }
}

// A sound build packs; a rebuild that fails keeps that package and its
// checksum as they were, and leaves nothing of its own beside them.
TEST(PackSteps, SoundNamesPackAndAFailedRebuildKeepsThePackage) {
  auto tmp = util::TempDir::Make("zol-pack-test-");
  ASSERT_TRUE(tmp.ok());
  const std::string build = tmp->path() + "/build", out = tmp->path() + "/out";
  testing::MakeTree(build, {"x files/bin/t #!/bin/sh"});
  ASSERT_TRUE(WriteBuildArtifacts(build, out, Sound()).ok());
  ASSERT_TRUE(PackZOL(build, out + "/p.zol", "").ok());
  const std::string pkg = testing::Slurp(out + "/p.zol"), sum = testing::Slurp(out + "/p.zol.sha256");
  EXPECT_EQ(sum.size(), 65u);

  ASSERT_EQ(::symlink("../../etc", (build + "/files/z").c_str()), 0);
  EXPECT_EQ(PackZOL(build, out + "/p.zol", "").message(),
            "symlink escape rejected: files/z -> ../../etc (resolves outside package)");
  EXPECT_EQ(testing::Slurp(out + "/p.zol"), pkg);
  EXPECT_EQ(testing::Slurp(out + "/p.zol.sha256"), sum);
  EXPECT_EQ(*util::ListDir(out), (std::vector<std::string>{"p.zol", "p.zol.sha256"}));
}

}  // namespace
}  // namespace builder
