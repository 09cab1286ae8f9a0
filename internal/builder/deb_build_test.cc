/*
 * Exercises the Debian build path end to end. Each test writes a .deb made with the archive
 * helpers into the fixture directory and runs BuildFromDeb, or ApplyRecipePostBuild directly. It
 * then unpacks the resulting package to check its manifest and file tree. The fixture also keeps a
 * canary file in outside/ and a private tmp directory, so every case can check two things: nothing
 * was written beyond the build tree, and no build directory was left behind. Table-driven cases
 * cover names and architectures, entry-command warnings, module paths, relocation, hostile or
 * damaged archives, sparse members and recipes.
 */
#include "internal/builder/deb_build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <regex>

#include "internal/builder/deb_testing.h"
#include "internal/builder/recipe.h"
#include "internal/builder/sources.h"
#include "internal/builder/tree_testing.h"
#include "internal/pkgfmt/extract.h"
#include "internal/pkgfmt/manifest.h"
#include "internal/util/tempdir.h"

namespace builder {
namespace {

using ::testing::HasSubstr;
using namespace testing;  // the tree and archive helpers

// The control file most tests share: amd64 maps to x86_64, so those tests unpack the package file
// ending in hello_2.10-3_x86_64.zol.
const std::string kControl = "Package: hello\nVersion: 2.10-3\nArchitecture: amd64\nDescription: greet\n";

// A minimal control file holding only the three fields that decide the package file name; builds
// with it succeed, so no other field is required.
std::string Control(const std::string& package, const std::string& version, const std::string& arch) {
  return "Package: " + package + "\nVersion: " + version + "\nArchitecture: " + arch + "\n";
}

// The random part of a build directory's name.
std::string Normalize(const std::string& s) {
  // Build directory names carry a numeric suffix, so messages are compared after this rewrite:
  // ".../tmp/zol-build-tar-48213/files/h" becomes ".../tmp/zol-build-tar-N/files/h", which matches
  // `build` in the hostile-package test.
  return std::regex_replace(s, std::regex("zol-build-tar-[0-9]+"), "zol-build-tar-N");
}

// Covers the four mapped names and shows that "all", an unknown name, the empty string and a
// different case ("AMD64") all pass through unchanged.
TEST(MapDebArch, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"all", "all"},   {"i386", "i686"},   {"amd64", "x86_64"}, {"arm64", "aarch64"},
      {"armhf", "armv7l"}, {"ppc64el", "ppc64el"}, {"", ""},         {"AMD64", "AMD64"},
  };
  // Streaming `in` names the failing case, since several expected values look alike.
  for (const auto& [in, want] : cases) EXPECT_EQ(MapDebArch(in), want) << in;
}

// Each test gets its own directory tree; Path() names files inside it, and out/, tmp/ and outside/
// are the parts the checks look at.
class DebBuildTest : public testing::TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    // Build directories are then created under Path("tmp"), which ExpectNoLeftovers lists after
    // each build.
    UsePrivateTmpdir();
    // The canary is the one file outside the build tree that the hostile cases aim at, through
    // links, dot-dot paths and hard links.
    testing::MakeTree(tmp_->path(), {"f outside/canary canary"});
  }

  // A distinct name lets the sparse test keep two packages side by side; the default name is
  // overwritten by each case.
  std::string WriteDeb(const std::string& bytes, const std::string& name = "in.deb") {
    Spit(Path(name), bytes);
    return Path(name);
  }
  // Output goes to out/ under the fixture, so FileListing(Path("out")) can show whether a failed
  // build left a package behind.
  BuildOptions Opts(const std::string& deb) const {
    BuildOptions o;
    o.FromDeb = deb;
    o.Output = Path("out");
    o.Base = "testbase";
    return o;
  }
  // Unpacks the one package in out/ and returns its manifest.
  pkgfmt::Manifest Unpack(const std::string& pkg) {
    // Cleared before each unpack, so files from an earlier case's package cannot mix into this
    // listing.
    EXPECT_TRUE(util::RemoveAll(Path("unpacked")).ok());
    EXPECT_TRUE(util::MkdirAll(Path("unpacked"), 0755).ok());
    util::Error e = pkgfmt::ExtractTarGz(pkg, Path("unpacked"));
    EXPECT_TRUE(e.ok()) << e.message();
    auto m = pkgfmt::ParseManifest(Slurp(Path("unpacked/manifest.json")));
    EXPECT_TRUE(m.ok());
    return m.ok() ? *m : pkgfmt::Manifest{};
  }
  // Builds remove their directory on every return, success or failure, so tmp must be empty after
  // each case.
  void ExpectNoLeftovers(const std::string& label) {
    EXPECT_TRUE(Listing(Path("tmp")).empty()) << label;
  }
  void ExpectOutsideUntouched(const std::string& label) {
    EXPECT_EQ(Listing(Path("outside")), (std::vector<std::string>{"f 0644 /canary = canary"})) << label;
    struct stat st;
    ASSERT_EQ(::stat(Path("outside/canary").c_str(), &st), 0);
    // A link count of 1 shows that no hard link to the canary was made from inside the tree, which
    // the content check alone would miss.
    EXPECT_EQ(st.st_nlink, 1u) << label;
  }

};

TEST_F(DebBuildTest, NamesVersionsAndArchitectures) {
  // An "all" package built without --arch takes the host's architecture, so its expected file name
  // depends on where the test runs.
  const std::string host = HostArch();
  struct Case {
    std::string control;
    std::string name, version, id, command;  // options
    std::string file;                        // package file name
    std::string want_name, want_version, want_id, want_command, want_arch;
    // Empty means no --arch option; the field is declared last so most cases can leave it out of
    // the aggregate initializer.
    std::string arch = "";  // the option
  } cases[] = {
      {Control("hello", "2.10-3", "amd64"), "", "", "", "", "com.calderim.hello_2.10-3_x86_64.zol", "hello",
       "2.10-3", "com.calderim.hello", "/app/bin/hello", "x86_64"},
      // "all" takes --arch, else the host's; a package that names its own
      // keeps it whatever --arch says.
      {Control("tool", "1:2.0-3", "all"), "", "", "", "", "com.calderim.tool_1:2.0-3_" + host + ".zol", "tool",
       "1:2.0-3", "com.calderim.tool", "/app/bin/tool", host},
      {Control("tool", "1", "all"), "", "", "", "", "com.calderim.tool_1_aarch64.zol", "tool", "1",
       "com.calderim.tool", "/app/bin/tool", "aarch64", "aarch64"},
      {Control("tool", "1", "all"), "", "", "", "", "com.calderim.tool_1_x86_64.zol", "tool", "1",
       "com.calderim.tool", "/app/bin/tool", "x86_64", "x86_64"},
      {Control("tool", "1", "amd64"), "", "", "", "", "com.calderim.tool_1_x86_64.zol", "tool", "1",
       "com.calderim.tool", "/app/bin/tool", "x86_64", "aarch64"},
      {Control("tool", "1.0", "amd64"), "given", "9", "", "", "com.calderim.given_9_x86_64.zol", "given", "9",
       "com.calderim.given", "/app/bin/given", "x86_64"},
      {Control("tool", "1.0", "arm64"), "", "", "org.example.t", "/app/bin/run", "org.example.t_1.0_aarch64.zol",
       "tool", "1.0", "org.example.t", "/app/bin/run", "aarch64"},
      {"PACKAGE: caps\nVersion: 3\nArchitecture: i386\n", "", "", "", "", "com.calderim.caps_3_i686.zol", "caps",
       "3", "com.calderim.caps", "/app/bin/caps", "i686"},
      {Control("tool", "1.0", "ppc64el"), "", "", "", "", "", "", "", "", "", "ppc64el"},
  };
  // Example: Control("tool", "1", "amd64") with --arch aarch64 still yields x86_64, because only
  // an "all" package consults the option.
  for (const auto& c : cases) {
    ASSERT_TRUE(util::RemoveAll(Path("out")).ok());
    BuildOptions o = Opts(WriteDeb(Deb(c.control, Gzip(Tar({TarFile("usr/bin/x", "x", 0755)})))));
    o.Name = c.name;
    o.Version = c.version;
    o.ID = c.id;
    o.Command = c.command;
    o.Arch = c.arch;
    util::Error e = BuildFromDeb(o);
    // Only x86_64 and aarch64 survive manifest validation; the ppc64el case maps to itself and is
    // refused there, so its empty expectations are never read.
    if (c.want_arch != "x86_64" && c.want_arch != "aarch64") {
      // The mapped name reaches the manifest, which install would refuse.
      EXPECT_EQ(e.message(), "manifest error: arch: invalid architecture: " + c.want_arch);
      continue;
    }
    ASSERT_TRUE(e.ok()) << c.file << ": " << e.message();
    // A successful build leaves two files in out/, one of them the package named by c.file.
    EXPECT_EQ(FileListing(Path("out")).size(), 2u) << c.file;
    pkgfmt::Manifest m = Unpack(Path("out/" + c.file));
    EXPECT_EQ(m.Name, c.want_name);
    EXPECT_EQ(m.Version, c.want_version);
    EXPECT_EQ(m.ID, c.want_id);
    EXPECT_EQ(m.Entry.Command, c.want_command);
    EXPECT_EQ(m.Arch, c.want_arch);
    EXPECT_EQ(m.Build.SourceType, "deb");
    EXPECT_EQ(m.Build.OriginalPackage, o.FromDeb);
    ExpectNoLeftovers(c.file);
  }
  // A bad --arch stops an "all" package before anything is written.
  ASSERT_TRUE(util::RemoveAll(Path("out")).ok());
  // Built after the table so it can check that out/ was never created.
  BuildOptions o = Opts(WriteDeb(Deb(Control("tool", "1", "all"), Gzip(Tar({TarFile("usr/bin/x", "x", 0755)})))));
  o.Arch = "amd64";
  // "amd64" is a Debian name, not one of the accepted forms, so IndependentArch refuses it before
  // StartBuild makes any directory.
  EXPECT_EQ(BuildFromDeb(o).message(), "invalid architecture: amd64 (must be x86_64 or aarch64)");
  EXPECT_FALSE(util::Exists(Path("out")));
}

// A default entry command the package lacks is named at build time with the
// executables it has; the Debian module directory joins PYTHONPATH.
TEST_F(DebBuildTest, MissingDefaultCommandIsNamedAndDistPackagesAreOnThePath) {
  // Only what resolves inside the package to an executable file counts: a
  // link into the base layer, a dangling one, a plain file and a directory
  // are no entry command.
  const std::vector<pkgfmt::testing::Member> lots = {
      TarFile("usr/bin/fdfind", "x", 0755),   TarFile("usr/bin/aaa", "x", 0755),
      TarLink("usr/bin/alias", "fdfind"),     TarLink("usr/bin/chain", "../sbin/alias2"),
      TarLink("usr/sbin/alias2", "/usr/bin/aaa"), TarLink("usr/bin/base", "/usr/bin/python3"),
      TarLink("usr/bin/gone", "missing"),     TarFile("usr/bin/data", "x", 0644),
      TarFile("usr/bin/subdir/tool", "x", 0755),
  };
  // Listed in byte order. alias and chain count because they resolve inside the tree: chain
  // reaches aaa through alias2, which relocation moves from sbin into bin. base (into the base
  // layer), gone (dangling), data (mode 0644) and subdir (a directory) are left out.
  const std::string lots_found = "executables in /app/bin: /app/bin/aaa, /app/bin/alias, /app/bin/alias2, "
                                 "/app/bin/chain, /app/bin/fdfind";
  struct Case {
    std::string what;
    std::vector<pkgfmt::testing::Member> members;
    std::string command;  // the option
    std::string warning;  // "" = none
  } cases[] = {
      {"default missing", lots, "",
       "  [warn] entry command /app/bin/fd-find is not in the package; " + lots_found +
           "\n  [warn] give the entry command with --command\n"},
      {"nothing to offer", {TarFile("usr/share/doc/x", "x", 0755), TarLink("usr/bin/base", "/usr/bin/python3")}, "",
       "  [warn] entry command /app/bin/fd-find is not in the package; it has no executables in /app/bin\n"
       "  [warn] give the entry command with --command\n"},
      {"default dangling", {TarLink("usr/bin/fd-find", "fdfind")}, "",
       "  [warn] entry command /app/bin/fd-find is not in the package; it has no executables in /app/bin\n"
       "  [warn] give the entry command with --command\n"},
      {"default present", {TarFile("usr/bin/fd-find", "x", 0755)}, "", ""},
      {"given, present", lots, "/app/bin/fdfind", ""},
      {"given, through links", lots, "/app/bin/chain", ""},
      {"given, into the base layer", lots, "/app/bin/base",
       "  [warn] entry command /app/bin/base is not in the package; " + lots_found + "\n"},
      {"given, dangling", lots, "/app/bin/../bin/gone",
       "  [warn] entry command /app/bin/../bin/gone is not in the package; " + lots_found + "\n"},
      {"given, not executable", lots, "/app/bin/data",
       "  [warn] entry command /app/bin/data is not in the package; " + lots_found + "\n"},
      {"given, the base layer's own", lots, "/usr/bin/python3", ""},
  };
  // The package is named fd-find, so the default entry command is /app/bin/fd-find, which only two
  // cases provide.
  for (const auto& c : cases) {
    ASSERT_TRUE(util::RemoveAll(Path("out")).ok());
    BuildOptions o = Opts(WriteDeb(Deb(Control("fd-find", "8", "amd64"), Gzip(Tar(c.members)))));
    o.Command = c.command;
    ::testing::internal::CaptureStdout();
    util::Error e = BuildFromDeb(o);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // A missing entry command only warns: every case, including the warned ones, must still build.
    ASSERT_TRUE(e.ok()) << c.what << ": " << e.message();
    EXPECT_EQ(out, c.warning) << c.what;
    pkgfmt::Manifest m = Unpack(Path("out/com.calderim.fd-find_8_x86_64.zol"));
    // The Debian module directory is appended after the entry the manifest already holds, whatever
    // the entry command case.
    EXPECT_EQ(m.Runtime.Env["PYTHONPATH"], "/app/lib/python3/site-packages:/app/lib/python3/dist-packages");
  }
}

// Relocation moves Perl and Ruby modules where no interpreter looks; the
// manifest names where they went, and names nothing for a package without
// them.
TEST_F(DebBuildTest, PerlAndRubyModulesAreNamedInTheManifest) {
  // "given, dangling" above passes /app/bin/../bin/gone: the check uses the cleaned path, but the
  // warning repeats the command as given.
  struct Case {
    std::vector<pkgfmt::testing::Member> data;
    std::map<std::string, std::string> want;  // of PERL5LIB, RUBYLIB, GEM_PATH
  } cases[] = {
      {{TarFile("usr/bin/hello", "h", 0755)}, {}},
      {{TarFile("usr/bin/hello", "h", 0755), TarFile("usr/share/perl5/Image/ExifTool.pm", "1;"),
        TarFile("usr/lib/x86_64-linux-gnu/rubygems-integration/3.1.0/specifications/r.gemspec", "s")},
       {{"PERL5LIB", "/app/share/perl5"}, {"GEM_PATH", "/app/lib/x86_64-linux-gnu/rubygems-integration/3.1.0:"}}},
      {{TarFile("usr/bin/hello", "h", 0755), TarFile("usr/lib/ruby/vendor_ruby/r.rb", "r")},
       {{"RUBYLIB", "/app/lib/ruby/vendor_ruby"}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(util::RemoveAll(Path("out")).ok());
    // Each case builds the same named package, so out/ is cleared first and the same file name is
    // unpacked.
    ASSERT_TRUE(BuildFromDeb(Opts(WriteDeb(Deb(kControl, Gzip(Tar(c.data)))))).ok());
    pkgfmt::Manifest m = Unpack(Path("out/com.calderim.hello_2.10-3_x86_64.zol"));
    std::map<std::string, std::string> got;
    for (const char* var : {"PERL5LIB", "RUBYLIB", "GEM_PATH"}) {
      // Only variables that are present are copied, so a case wanting none fails if any of them is
      // set, even to an empty value.
      if (m.Runtime.Env.count(var) != 0) got[var] = m.Runtime.Env.at(var);
    }
    EXPECT_EQ(got, c.want) << c.data.back().name;
  }
}

// Absolute and dot-dot member names land inside the tree (/etc/x, bin/y), the setuid file arrives
// as 0755, the hard link becomes a second file with the same content, the top-level README is
// dropped, and var moves under rootfs-overlay with its parents at 0700.
TEST_F(DebBuildTest, DataTreeBecomesTheApplicationTree) {
  const std::string data = Tar({
      TarDir("./"),
      TarFile("/etc/x", "abs"),
      TarFile("usr/../bin/y", "dotdot"),
      TarFile("./usr/bin/suid", "s", 04755),
      TarFile("./usr/bin/perl", "interp", 0755),
      TarHard("./usr/bin/perl5.36.0", "./usr/bin/perl"),
      TarFile("README", "dropped"),
      TarDir("./var/lib/private", 0700),
  });
  ASSERT_TRUE(BuildFromDeb(Opts(WriteDeb(Deb(kControl, Gzip(data))))).ok());
  Unpack(Path("out/com.calderim.hello_2.10-3_x86_64.zol"));
  EXPECT_EQ(Listing(Path("unpacked/files")), (std::vector<std::string>{
                                                 "d 0755 /bin",
                                                 "f 0755 /bin/perl = interp",
                                                 "f 0755 /bin/perl5.36.0 = interp",
                                                 "f 0755 /bin/suid = s",
                                                 "f 0644 /bin/y = dotdot",
                                                 "d 0755 /etc",
                                                 "f 0644 /etc/x = abs",
                                                 "d 0755 /rootfs-overlay",
                                                 "d 0700 /rootfs-overlay/var",
                                                 "d 0700 /rootfs-overlay/var/lib",
                                                 "d 0700 /rootfs-overlay/var/lib/private",
                                             }));
  // Success must also remove the build directory, not only the failure paths.
  ExpectNoLeftovers("success");
}

// A data tree with only top-level entries yields an empty files tree, yet the build still produces
// a package.
TEST_F(DebBuildTest, OnlyTopLevelFilesStillGiveAPackage) {
  ASSERT_TRUE(BuildFromDeb(Opts(WriteDeb(Deb(kControl, Tar({TarFile("README", "r"), TarLink("l", "README")}))))).ok());
  Unpack(Path("out/com.calderim.hello_2.10-3_x86_64.zol"));
  EXPECT_TRUE(Listing(Path("unpacked/files")).empty());
}

TEST_F(DebBuildTest, HostileAndBrokenPackagesFailAndNothingLeaks) {
  const std::string out = Path("outside");
  const std::string canary = Path("outside/canary");
  // The normalized build directory that messages naming paths inside the build are compared
  // against.
  const std::string build = Path("tmp/zol-build-tar-N");
  // Member a holds 3000 bytes, which is one header block plus six data blocks, so b's header
  // starts at 512*7. Cutting at 1024 lands inside a's data, cutting at 512*7+100 lands inside b's
  // header, and byte 512*7+9 lies in b's name field.
  const std::string good = Tar({TarFile("usr/bin/a", std::string(3000, 'a')), TarFile("usr/bin/b", "b")});
  struct Case {
    std::string name;
    std::string deb;
    std::string want;
  } cases[] = {
      {"dot-dot", Deb(kControl, Tar({TarFile("../x", "x")})), "extract data: path traversal detected: ../x"},
      {"file through absolute link", Deb(kControl, Tar({TarLink("l", out), TarFile("l/x", "x")})),
       "extract data: path traversal detected: l/x"},
      {"file through relative chain",
       Deb(kControl, Tar({TarLink("up", ".."), TarLink("b", "up/../../../outside"), TarFile("b/x", "x")})),
       "extract data: path traversal detected: b/x"},
      {"directory through link", Deb(kControl, Tar({TarLink("l", out), TarDir("l/sub/")})),
       "extract data: path traversal detected: l/sub/"},
      {"symlink then file", Deb(kControl, Tar({TarLink("l", canary), TarFile("l", "pwned")})),
       "extract data: path traversal detected: l"},
      {"symlinked usr", Deb(kControl, Tar({TarLink("usr", out), TarFile("usr/bin/tool", "t")})),
       "extract data: path traversal detected: usr/bin/tool"},
      {"hard link by dot-dot", Deb(kControl, Tar({TarHard("h", "../../../outside/canary")})),
       "extract data: path traversal detected: h"},
      {"hard link to /etc/shadow", Deb(kControl, Tar({TarHard("h", "/etc/shadow")})),
       "extract data: link " + build + "/files/h: link " + build + "/files/etc/shadow " + build +
           "/files/h: no such file or directory"},
      {"relocation merge through planted link",
       Deb(kControl, Tar({TarLink("bin/x", out), TarFile("sbin/x/evil", "e")})),
       "relocate files: move " + build + "/files/sbin -> " + build + "/relocated/bin: " + build +
           "/relocated/bin/x: a symbolic link on the way leads out of the tree"},
      // Merged through a link of an earlier source, a link stands where its
      // name does not say: it is not rewritten, and the packer refuses it.
      {"absolute link merged through a link",
       Deb(kControl, Tar({TarDir("bin/sub"), TarLink("bin/x", "sub"), TarLink("usr/bin/x/y", "/etc/passwd")})),
       "absolute symlink rejected: files/bin/sub/y -> /etc/passwd"},
      {"cut inside data", Deb(kControl, good.substr(0, 1024)),
       "extract data: copy file " + build + "/files/usr/bin/a: Truncated tar archive"},
      {"cut inside a header", Deb(kControl, good.substr(0, 512 * 7 + 100)), "extract data: tar next: Truncated tar archive"},
      {"damaged member header", Deb(kControl, std::string(good).replace(512 * 7 + 9, 1, "#")),
       "extract data: tar next: Damaged tar archive"},
      {"size with leading blank", testing::Ar({{"debian-binary", "2.0\n", " 12"}}),
       "parse deb: parse deb ar: invalid size in ar header:  12"},
      {"empty size", testing::Ar({{"debian-binary", "2.0\n", ""}}),
       "parse deb: parse deb ar: invalid size in ar header: "},
      {"negative size", testing::Ar({{"debian-binary", "2.0\n", "-1"}}),
       "parse deb: parse deb ar: ar entry debian-binary exceeds size limit"},
      {"size above the limit", testing::Ar({{"debian-binary", "2.0\n", "104857601"}}),
       "parse deb: parse deb ar: ar entry debian-binary exceeds size limit"},
      {"damaged gzip control member",
       testing::Ar({{"debian-binary", "2.0\n"}, {"control.tar.gz", "\x1f\x8bnot gzip at all"}, {"data.tar", good}}),
       "parse deb: extract control: open control tar: gzip reader: "},
      {"slash in version", Deb(Control("hello", "1/../../x", "amd64"), good), "PACKAGE-PATH"},
      // Refused before the data, whose traversal would fail otherwise.
      {"version install refuses", Deb(Control("hello", ".", "amd64"), Tar({TarFile("../x", "x")})),
       "package version \".\" is not usable as a directory name"},
      // A continued field keeps its line feed: it would reach the package
      // name, the install directory and the log.
      {"version on two lines",
       Deb("Package: hello\nVersion: 1.0\n [WARN] 2026-01-01T00:00:00Z forged line: x\nArchitecture: amd64\n", good),
       "package version \"1.0\\n[WARN] 2026-01-01T00:00:00Z forged line: x\" is not usable as a directory name"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(util::RemoveAll(Path("out")).ok());
    struct stat shadow_before, shadow_after;
    // The link count of /etc/shadow is recorded so the hard-link cases can show that no link to it
    // was made, when the file exists on the host.
    const bool have_shadow = ::stat("/etc/shadow", &shadow_before) == 0;
    util::Error e = BuildFromDeb(Opts(WriteDeb(c.deb)));
    const std::string got = Normalize(e.message());
    // The message for a version with slashes is only required to name that version.
    if (c.want == "PACKAGE-PATH") {
      EXPECT_THAT(got, HasSubstr("1/../../x")) << c.name;
    } else if (c.name == "damaged gzip control member") {
      EXPECT_THAT(got, ::testing::StartsWith(c.want)) << c.name;
      EXPECT_GT(got.size(), c.want.size()) << c.name << ": the decoder's message follows";
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
    // Each of the failure checks runs for every case, including the ones matched by prefix or
    // substring.
    EXPECT_FALSE(e.ok()) << c.name;
    ExpectOutsideUntouched(c.name);
    ExpectNoLeftovers(c.name);
    EXPECT_TRUE(FileListing(Path("out")).empty()) << c.name;
    if (have_shadow) {
      ASSERT_EQ(::stat("/etc/shadow", &shadow_after), 0);
      EXPECT_EQ(shadow_after.st_nlink, shadow_before.st_nlink) << c.name;
    }
  }
}

// Sparse members come out at their full size with their holes kept: a
// small .deb whose data holds a 10 GiB hole writes no 10 GiB anywhere, and an
// all-hole file is no empty one.
TEST_F(DebBuildTest, SparseDataMembersKeepTheirSizeAndTheirHoles) {
  // System tar writes the sparse archives: posix format for the small one and gnu for the huge
  // one, so both sparse encodings are read.
  const std::string work = Path("sparse");
  ASSERT_EQ(std::system(("mkdir -p '" + work + "/usr/bin' && cd '" + work +
                         "' && truncate -s 65536 usr/bin/hole && truncate -s 10G usr/bin/huge && "
                         "tar --format=posix --sparse -czf small.tar.gz usr/bin/hole && "
                         "tar --format=gnu --sparse -czf huge.tar.gz usr/bin/huge").c_str()),
            0);
  BuildOptions o = Opts(WriteDeb(Deb(kControl, Slurp(work + "/small.tar.gz")), "small.deb"));
  util::Error e = BuildFromDeb(o);
  ASSERT_TRUE(e.ok()) << e.message();
  Unpack(Path("out/com.calderim.hello_2.10-3_x86_64.zol"));
  struct stat st;
  ASSERT_EQ(::stat(Path("unpacked/files/bin/hole").c_str(), &st), 0);
  // The all-hole file keeps its full 65536 bytes of zeros instead of coming out empty.
  EXPECT_EQ(st.st_size, 65536);
  EXPECT_EQ(Slurp(Path("unpacked/files/bin/hole")), std::string(65536, '\0'));
  ExpectNoLeftovers("all hole");

  // Too large for a package, but refused without 10 GiB written first.
  ASSERT_TRUE(util::RemoveAll(Path("out")).ok());
  // The 10 GiB member exceeds the per-file limit and is refused from its header, before any byte
  // of it is written.
  e = BuildFromDeb(Opts(WriteDeb(Deb(kControl, Slurp(work + "/huge.tar.gz")), "huge.deb")));
  EXPECT_FALSE(e.ok());
  EXPECT_THAT(e.message(), HasSubstr("exceeds max size limit (512 MB)"));
  ExpectNoLeftovers("huge");
}

// Relocation leaves no link that leads out of the tree (it rewrites those),
// so the tree is laid out here as a hostile one could still look: the
// overlay's writes must not pass through a link to outside.
TEST_F(DebBuildTest, RecipeArgumentsAndOverlayFiles) {
  // The tree is built by hand instead of by a build, so that rootfs-overlay can hold an absolute
  // link to outside/ and a link that stays inside.
  const std::string files = Path("files");
  MakeTree(files, {"x bin/hello h", "l rootfs-overlay/opt/out " + Path("outside"), "l rootfs-overlay/opt/in sub",
                   "d rootfs-overlay/opt/sub"});
  // The "Unknown" key shows that the loader ignores fields it does not know.
  Spit(Path("recipe.json"), R"({"entry_args": ["--greeting", "hi there"], "Unknown": 1,
    "overlay_files": {"etc/motd": "welcome\n", "/abs/file": "abs", "a/../b": "b", "opt/in/f": "via inside link",
                      "": "x", ".": "x", "../escape": "x", "a/../../escape": "x",
                      "opt/out/canary": "pwned", "opt/out/new/f": "pwned"}})");
  auto recipe = LoadRecipe(Path("recipe.json"));
  ASSERT_TRUE(recipe.ok()) << recipe.error().message();
  pkgfmt::Manifest m;
  ::testing::internal::CaptureStdout();
  ApplyRecipePostBuild(*recipe, files, m);
  // Flushed so all printed lines are in the captured text before capture ends.
  std::fflush(stdout);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::vector<std::string>(m.Entry.Args.begin(), m.Entry.Args.end()),
            (std::vector<std::string>{"--greeting", "hi there"}));
  const std::string ov = files + "/rootfs-overlay";
  // The refusal message shows the overlay directory joined with the key as written, uncleaned.
  auto refused = [&](const std::string& key, const std::string& shown) {
    return "  [recipe] warn: could not write overlay " + key + ": " + ov + shown + ": path leads outside rootfs-overlay";
  };
  // Lines come in byte order of the keys. "/abs/file" is taken relative to the overlay, and
  // "a/../b" stays inside it. Keys that clean to the overlay itself, climb out of it, or pass
  // through opt/out are refused, while opt/in/f is written through the inside link.
  const std::vector<std::string> want = {
      refused("", ""),
      refused(".", "/."),
      refused("../escape", "/../escape"),
      "  [recipe] overlay: /abs/file",
      refused("a/../../escape", "/a/../../escape"),
      "  [recipe] overlay: a/../b",
      "  [recipe] overlay: etc/motd",
      "  [recipe] overlay: opt/in/f",
      refused("opt/out/canary", "/opt/out/canary"),
      refused("opt/out/new/f", "/opt/out/new/f"),
  };
  std::vector<std::string> lines;
  // Splits on line feeds; any text after the last one is dropped.
  for (size_t at = 0, nl; (nl = printed.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(printed.substr(at, nl - at));
  }
  EXPECT_EQ(lines, want);
  // The write through opt/out must not reach the canary or create outside/new.
  ExpectOutsideUntouched("overlay");
}

// Checks that the recipe's arguments and overlay reach the packed manifest and files, not only the
// in-memory manifest.
TEST_F(DebBuildTest, RecipeGivesEntryArgumentsAndOverlayInThePackage) {
  const std::string deb = WriteDeb(Deb(kControl, Tar({TarFile("usr/bin/hello", "h", 0755)})));
  Spit(Path("recipe.json"), R"({"entry_args": ["--greeting", "hi there"], "overlay_files": {"etc/motd": "welcome\n"}})");
  BuildOptions o = Opts(deb);
  o.Recipe = Path("recipe.json");
  ASSERT_TRUE(BuildFromDeb(o).ok());
  pkgfmt::Manifest m = Unpack(Path("out/com.calderim.hello_2.10-3_x86_64.zol"));
  EXPECT_EQ(std::vector<std::string>(m.Entry.Args.begin(), m.Entry.Args.end()),
            (std::vector<std::string>{"--greeting", "hi there"}));
  EXPECT_EQ(Listing(Path("unpacked/files/rootfs-overlay")),
            (std::vector<std::string>{"d 0755 /etc", "f 0644 /etc/motd = welcome\n"}));
}

// Loading the recipe comes after unpacking but before packing, so a bad recipe must still leave
// out/ empty and tmp clean.
TEST_F(DebBuildTest, RecipeFailuresStopTheBuild) {
  const std::string deb = WriteDeb(Deb(kControl, Tar({TarFile("usr/bin/hello", "h", 0755)})));
  Spit(Path("bad-type.json"), R"({"entry_args": "--x"})");
  Spit(Path("bad-syntax.json"), R"({"entry_args": [)");
  Spit(Path("empty.json"), "{}");
  struct Case {
    std::string recipe;
    // Prefixes are used because the decoder's detail after "parse recipe ...: " varies.
    std::string want;  // prefix of the message; "" for success
  } cases[] = {
      {Path("missing.json"), "load recipe: read recipe " + Path("missing.json") + ": open " + Path("missing.json") +
                                 ": no such file or directory"},
      {Path("bad-type.json"), "load recipe: parse recipe " + Path("bad-type.json") + ": json: cannot unmarshal string"},
      {Path("bad-syntax.json"), "load recipe: parse recipe " + Path("bad-syntax.json") + ": "},
      {Path("empty.json"), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(util::RemoveAll(Path("out")).ok());
    BuildOptions o = Opts(deb);
    o.Recipe = c.recipe;
    util::Error e = BuildFromDeb(o);
    if (c.want.empty()) {
      EXPECT_TRUE(e.ok()) << c.recipe << ": " << e.message();
      pkgfmt::Manifest m = Unpack(Path("out/com.calderim.hello_2.10-3_x86_64.zol"));
      // An empty recipe and no recipe at all both give a package without entry arguments.
      EXPECT_TRUE(m.Entry.Args.empty());
    } else {
      EXPECT_THAT(e.message(), ::testing::StartsWith(c.want)) << c.recipe;
      EXPECT_TRUE(FileListing(Path("out")).empty());
    }
    // Leftovers are checked for failing and succeeding recipes alike.
    ExpectNoLeftovers(c.recipe);
  }
}

}  // namespace
}  // namespace builder
