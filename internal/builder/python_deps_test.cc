/*
 * Drives a whole Debian build through BuildFromDeb with a shell stub standing in for pip3 and for
 * a root filesystem's python3, then checks three things: the output printed, the exact arguments
 * the stub recorded, and the packed result. Each test's fixture makes a fresh deb, puts the stub
 * first on PATH and saves the working directory, which one case changes. Refusal cases must leave
 * the stub unrun and leave no temporary or output files. CopyDistPackagesFromDir is also tested
 * directly for how it handles links.
 */
#include "internal/builder/python_deps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <regex>

#include "internal/builder/deb_testing.h"
#include "internal/builder/sources.h"
#include "internal/builder/tree_testing.h"
#include "internal/pkgfmt/extract.h"
#include "internal/pkgfmt/manifest.h"
#include "internal/util/tempdir.h"

namespace builder {
namespace {

using testing::Deb;
using testing::FileListing;
using testing::Listing;
using testing::Slurp;
using testing::Spit;
using testing::Tar;
using testing::TarFile;

// Records its arguments one per line, drops a module into --target, and
// exits with $STUB_EXIT.
const char* kStub = R"(#!/bin/sh
: > "$STUB_RECORD"
for a in "$@"; do printf '%s\n' "$a" >> "$STUB_RECORD"; done
t=; prev=
for a in "$@"; do [ "$prev" = --target ] && t=$a; prev=$a; done
[ -n "$t" ] && echo 'VALUE = 1' > "$t/stubmod.py"
exit ${STUB_EXIT:-0}
)";

// Temporary build directories carry a numeric suffix, so every digit run after "zol-build-tar-"
// becomes "N" before comparing; for example, "zol-build-tar-4821/files" becomes
// "zol-build-tar-N/files".
std::string Normalize(const std::string& s) {
  return std::regex_replace(s, std::regex("zol-build-tar-[0-9]+"), "zol-build-tar-N");
}

// Splits on '\n' and keeps only terminated lines, so empty text gives an empty vector and any text
// after the last newline is dropped.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    out.push_back(text.substr(at, nl - at));
  }
  return out;
}

// Each test builds from a fresh deb whose package name also becomes the pip requirement, since the
// expected output shows "pip install hello" with no PipPackage set.
class PythonDepsTest : public testing::TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    UsePrivateTmpdir();
    // The stub writes its argument record here; with STUB_EXIT given no value, the stub's
    // `${STUB_EXIT:-0}` makes it exit 0.
    env_.Set("STUB_RECORD", Path("record").c_str());
    env_.Set("STUB_EXIT", nullptr);
    Spit(Path("bin/pip3"), kStub, 0755);
    // The stub's directory comes first, so a bare "pip3" resolves to the stub rather than any host
    // pip.
    env_.Set("PATH", (Path("bin") + ":/usr/bin:/bin").c_str());
    // Saved so TearDown and every case of the refusal table can return to it after the
    // relative-rootfs case calls chdir.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
  }
  void TearDown() override {
    if (::chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "chdir back to " << cwd_;
  }

  // A one-binary deb for `package`, with bundling enabled; callers add the pip, recipe and rootfs
  // options they test.
  BuildOptions Opts(const std::string& package = "hello") {
    Spit(Path("in.deb"), Deb("Package: " + package + "\nVersion: 1.0\nArchitecture: amd64\n",
                             Tar({TarFile("usr/bin/" + package, "x", 0755)})));
    BuildOptions o;
    o.FromDeb = Path("in.deb");
    o.Output = Path("out");
    o.Base = "testbase";
    o.PipBundle = true;
    return o;
  }
  struct Outcome {
    std::string error;
    std::vector<std::string> printed;
  };
  // The record is removed first, so a build that never reaches pip makes Recorded() report "(not
  // run)" instead of showing the arguments from a previous build.
  Outcome Build(const BuildOptions& o) {
    ::unlink(Path("record").c_str());
    ::testing::internal::CaptureStdout();
    util::Error e = BuildFromDeb(o);
    // Flushed so that everything printed with printf during the build is in the capture before it
    // is read back.
    std::fflush(stdout);
    return {Normalize(e.message()), Lines(Normalize(::testing::internal::GetCapturedStdout()))};
  }
  // The arguments the stub saw; {"(not run)"} when it did not run.
  std::vector<std::string> Recorded() {
    struct stat st;
    // A missing record file means the stub was never executed.
    if (::stat(Path("record").c_str(), &st) != 0) return {"(not run)"};
    return Lines(Normalize(Slurp(Path("record"))));
  }
  // The site-packages path the build passes to pip, in its normalized form.
  std::string SitePackages() const { return Path("tmp/zol-build-tar-N/files/site-packages"); }

  std::string cwd_;
};

TEST_F(PythonDepsTest, HostPipGetsTheExactArguments) {
  BuildOptions o = Opts();
  o.PipIndexURL = "http://127.0.0.1:1/simple";
  o.PipTrustedHost = "127.0.0.1";
  // The expected line has the package name, then "requests==2.0", with neither "hell" nor the
  // repeated "hello" from these extras.
  Spit(Path("recipe.json"), R"({"pip_extras": ["requests==2.0", "hell", "hello"]})");
  o.Recipe = Path("recipe.json");
  Outcome r = Build(o);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.printed, (std::vector<std::string>{
                           "Bundling Python dependencies: pip install hello requests==2.0 --target " + SitePackages(),
                           "  [warn] Using host pip3. For Python version compatibility use --bundle-from-rootfs.",
                       }));
  // Index URL and trusted host come last, after the fixed flags, each as a separate argument.
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"install", "hello", "requests==2.0", "--target", SitePackages(),
                                                  "--no-warn-script-location", "--quiet", "--index-url",
                                                  "http://127.0.0.1:1/simple", "--trusted-host", "127.0.0.1"}));
  // What pip put into the target is packed, and the manifest points at it.
  ASSERT_TRUE(util::MkdirAll(Path("unpacked"), 0755).ok());
  // The .zol name here comes from the package "hello", version "1.0", and architecture "amd64"
  // shown as x86_64.
  ASSERT_TRUE(pkgfmt::ExtractTarGz(Path("out/com.calderim.hello_1.0_x86_64.zol"), Path("unpacked")).ok());
  EXPECT_EQ(Slurp(Path("unpacked/files/site-packages/stubmod.py")), "VALUE = 1\n");
  auto m = pkgfmt::ParseManifest(Slurp(Path("unpacked/manifest.json")));
  ASSERT_TRUE(m.ok());
  EXPECT_THAT(m->Runtime.Env["PYTHONPATH"], ::testing::HasSubstr("/app/site-packages"));
}

TEST_F(PythonDepsTest, RootfsInterpreterRunsByItsFullPath) {
  // The space in the path checks that the interpreter's full path reaches exec as one argument and
  // is not split.
  const std::string rootfs = Path("root fs");
  struct Case {
    std::vector<std::string> interpreters;
    std::string used;
  } cases[] = {
      {{"usr/bin/python3"}, "usr/bin/python3"},
      {{"usr/bin/python3", "usr/local/bin/python3"}, "usr/local/bin/python3"},
  };
  // The tree is removed between cases so the first case's interpreter does not remain for the
  // second.
  for (const auto& c : cases) {
    ASSERT_TRUE(util::RemoveAll(rootfs).ok());
    for (const auto& i : c.interpreters) Spit(rootfs + "/" + i, kStub, 0755);
    BuildOptions o = Opts();
    // Two words, so the offline copy, which needs a one-word requirement, is not tried and the
    // interpreter runs.
    o.PipPackage = "tinypkg extra";
    o.BundleFromRootfs = rootfs;
    Outcome r = Build(o);
    ASSERT_EQ(r.error, "") << c.used;
    EXPECT_EQ(r.printed, (std::vector<std::string>{
                             "Bundling Python dependencies: pip install tinypkg extra --target " + SitePackages(),
                             "  [rootfs] Using rootfs Python " + rootfs + "/" + c.used +
                                 " to pip install 'tinypkg extra'...",
                         }));
    // The interpreter is the program itself, so its recorded arguments begin with "-m pip".
    EXPECT_EQ(Recorded(), (std::vector<std::string>{"-m", "pip", "install", "tinypkg", "extra", "--target",
                                                    SitePackages(), "--no-warn-script-location", "--quiet"}));
  }
}

TEST_F(PythonDepsTest, RefusalsAndFailuresStopBeforeOrAtPip) {
  Spit(Path("rootfs/usr/bin/python3"), kStub, 0755);
  ASSERT_TRUE(util::MkdirAll(Path("empty-rootfs"), 0755).ok());
  ASSERT_TRUE(util::MkdirAll(Path("cwd"), 0755).ok());
  // A recipe whose extras smuggle an option plus its value; the first word beginning with "-" is
  // the one named in the error.
  Spit(Path("dash-extras.json"), R"({"pip_extras": ["-i", "http://evil.example/simple"]})");
  struct Case {
    std::string name;
    std::function<void(BuildOptions&)> setup;
    std::string want;
    bool runs = false;
    // The deb's package name, which becomes a requirement word, so the "-rrequirements.txt" case
    // is refused without any PipPackage set.
    std::string package = "hello";
  } cases[] = {
      {"option as package", [](BuildOptions& o) { o.PipPackage = "--extra-index-url=http://evil.example/"; },
       "pip bundle: invalid pip requirement: --extra-index-url=http://evil.example/ (must not begin with \"-\")"},
      {"option among extras", [&](BuildOptions& o) { o.Recipe = Path("dash-extras.json"); },
       "pip bundle: invalid pip requirement: -i (must not begin with \"-\")"},
      {"option as package name", [](BuildOptions&) {},
       "pip bundle: invalid pip requirement: -rrequirements.txt (must not begin with \"-\")", false,
       "-rrequirements.txt"},
      {"option through the rootfs interpreter",
       [&](BuildOptions& o) {
         o.PipPackage = "-e .";
         o.BundleFromRootfs = Path("rootfs");
       },
       "pip bundle: invalid pip requirement: -e (must not begin with \"-\")"},
      {"version bound >", [](BuildOptions& o) { o.PipPackage = "pkg>=1"; },
       "pip bundle: invalid command argument: pkg>=1"},
      {"version bound <", [](BuildOptions& o) { o.PipPackage = "pkg<2"; },
       "pip bundle: invalid command argument: pkg<2"},
      {"index with &", [](BuildOptions& o) { o.PipIndexURL = "http://127.0.0.1/?a&b"; },
       "pip bundle: invalid command argument: http://127.0.0.1/?a&b"},
      {"trusted host with ..", [](BuildOptions& o) { o.PipTrustedHost = "a..b"; },
       "pip bundle: invalid command argument: a..b"},
      {"relative rootfs with ..",
       [&](BuildOptions& o) {
         // From inside "cwd", "../rootfs" does reach the interpreter, but the command path
         // validator refuses it for its "..".
         ASSERT_EQ(::chdir(Path("cwd").c_str()), 0);
         o.BundleFromRootfs = "../rootfs";
       },
       "pip bundle: invalid command path: ../rootfs/usr/bin/python3"},
      {"no pip3 on the search path", [&](BuildOptions&) { ::setenv("PATH", Path("nothing").c_str(), 1); },
       "pip bundle: exec: \"pip3\": executable file not found in $PATH"},
      {"pip fails", [](BuildOptions&) { ::setenv("STUB_EXIT", "3", 1); }, "pip bundle: exit status 3", true},
      {"two words, no interpreter",
       [&](BuildOptions& o) {
         o.PipPackage = "a b";
         o.BundleFromRootfs = Path("empty-rootfs");
       },
       "pip bundle: python3 not found in rootfs " + Path("empty-rootfs") + ", and package a b not pre-installed"},
      {"one word not installed, no interpreter",
       [&](BuildOptions& o) { o.BundleFromRootfs = Path("empty-rootfs"); },
       "pip bundle: python3 not found in rootfs " + Path("empty-rootfs") + ", and package hello not pre-installed"},
  };
  // Some setups change PATH, STUB_EXIT or the working directory for the whole process, so each
  // case first puts these back.
  for (const auto& c : cases) {
    ::setenv("PATH", (Path("bin") + ":/usr/bin:/bin").c_str(), 1);
    ::unsetenv("STUB_EXIT");
    ASSERT_EQ(::chdir(cwd_.c_str()), 0);
    ASSERT_TRUE(util::RemoveAll(Path("out")).ok());
    BuildOptions o = Opts(c.package);
    c.setup(o);
    Outcome r = Build(o);
    EXPECT_EQ(r.error, c.want) << c.name;
    // Only "pip fails" lets the stub run; every other case must stop before exec.
    if (!c.runs) {
      EXPECT_EQ(Recorded(), (std::vector<std::string>{"(not run)"})) << c.name;
    }
    // After any failure, the build leaves no temporary directories and no output files.
    EXPECT_TRUE(Listing(Path("tmp")).empty()) << c.name;
    EXPECT_TRUE(FileListing(Path("out")).empty()) << c.name;
  }
  // Each of the nine characters is refused in an argument.
  for (const char* ch : {"`", "$", ";", "&", "|", ">", "<", "\n", "\r"}) {
    BuildOptions o = Opts();
    o.PipIndexURL = std::string("http://127.0.0.1/") + ch;
    EXPECT_EQ(Build(o).error, "pip bundle: invalid command argument: " + o.PipIndexURL) << int(ch[0]);
    EXPECT_EQ(Recorded(), (std::vector<std::string>{"(not run)"}));
  }
}

// The tree checks the scan order, usr/local/lib before usr/lib, and dist-packages before
// site-packages, as well as which directories the scan skips.
TEST_F(PythonDepsTest, InstalledPackagesAreCopiedOffline) {
  const std::string rootfs = Path("rootfs");
  const std::string first = rootfs + "/usr/local/lib/python3.12/dist-packages";
  const std::string second = rootfs + "/usr/lib/python3/dist-packages";
  // "pythonlink" is a link to a python directory and "notpython" does not match python*, so
  // neither appears in the scan result.
  testing::MakeTree(rootfs, {
                                "f usr/local/lib/python3.12/dist-packages/my_pkg/__init__.py init",
                                "l usr/local/lib/python3.12/dist-packages/my_pkg/alias.py __init__.py",
                                "f usr/local/lib/python3.12/dist-packages/other.py other",
                                "l usr/local/lib/python3.12/dist-packages/toplink.py other.py",
                                "f usr/lib/python3/dist-packages/my_pkg/__init__.py second",
                                "f usr/lib/python3/site-packages/s.py s",
                                "l usr/lib/pythonlink python3",
                                "d usr/lib/notpython/dist-packages",
                            });
  Spit(rootfs + "/usr/bin/python3", kStub, 0755);
  // "second" has its own my_pkg, but only the first directory holding the package is copied.
  EXPECT_EQ(FindRootfsPythonDistPackages(rootfs),
            (std::vector<std::string>{first, second, rootfs + "/usr/lib/python3/site-packages"}));

  BuildOptions o = Opts();
  // "my-pkg" is found installed as "my_pkg" once "-" is spelled "_", so the package is copied and
  // pip never runs even though an interpreter is present.
  o.PipPackage = "my-pkg";
  o.BundleFromRootfs = rootfs;
  Outcome r = Build(o);
  ASSERT_EQ(r.error, "");
  // The 3 entries are my_pkg, other.py and toplink.py, the top level of "first" only.
  EXPECT_EQ(r.printed, (std::vector<std::string>{
                           "Bundling Python dependencies: pip install my-pkg --target " + SitePackages(),
                           "  [rootfs] Found 'my_pkg' in " + first +
                               " \xe2\x80\x94 copying installed packages (offline)...",
                           "  [rootfs] Copied 3 entries from " + first,
                       }));
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"(not run)"}));
  ASSERT_TRUE(util::MkdirAll(Path("unpacked"), 0755).ok());
  ASSERT_TRUE(pkgfmt::ExtractTarGz(Path("out/com.calderim.hello_1.0_x86_64.zol"), Path("unpacked")).ok());
  // A link inside a copied directory stays a link, while the top-level link toplink.py becomes a
  // regular file holding its target's text.
  EXPECT_EQ(FileListing(Path("unpacked/files/site-packages")), (std::vector<std::string>{
                                                                   "f 0644 /my_pkg/__init__.py = init",
                                                                   "l /my_pkg/alias.py -> __init__.py",
                                                                   "f 0644 /other.py = other",
                                                                   "f 0644 /toplink.py = other",
                                                               }));
}

TEST_F(PythonDepsTest, OfflineCopyKeepsLinksAndNeverWritesThroughThem) {
  const std::string src = Path("src");
  // "abs" points at an absolute host path, so the copy must recreate the link's text and never
  // read through it.
  testing::MakeTree(src, {"f pkg/a.py a", "l pkg/link.py a.py", "l pkg/abs /etc/passwd", "f top.py t",
                          "l toplink.py top.py"});
  ASSERT_TRUE(CopyDistPackagesFromDir(src, Path("target")).ok());
  EXPECT_EQ(FileListing(Path("target")), (std::vector<std::string>{
                                             "f 0644 /pkg/a.py = a",
                                             "l /pkg/abs -> /etc/passwd",
                                             "l /pkg/link.py -> a.py",
                                             "f 0644 /top.py = t",
                                             "f 0644 /toplink.py = t",
                                         }));
  // A link already standing where a file goes is refused, not followed.
  testing::MakeTree(tmp_->path(), {"f outside/canary canary"});
  // Part two: the target already exists and holds a link at "top.py" that points at the canary
  // outside the target.
  ASSERT_TRUE(util::MkdirAll(Path("target2"), 0755).ok());
  ASSERT_EQ(::symlink(Path("outside/canary").c_str(), Path("target2/top.py").c_str()), 0);
  util::Error e = CopyDistPackagesFromDir(src, Path("target2"));
  // Opening the destination refuses to follow the existing link, which gives the ELOOP text, and
  // the copy stops there.
  EXPECT_EQ(e.message(), "copy file top.py: open " + Path("target2/top.py") + ": too many levels of symbolic links");
  // The canary is unchanged, so nothing was written through the link.
  EXPECT_EQ(Slurp(Path("outside/canary")), "canary");
}

}  // namespace
}  // namespace builder
