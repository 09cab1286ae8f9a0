// The install road, sidecars, lifecycle scripts, reinstall and parallel
// installs, driven through the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "internal/pkgfmt/signature.h"
#include "tests/harness.h"
#include "tests/packages.h"
#include "tests/sync_trace.h"
#include "internal/testing/require.h"

namespace e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Runs sha256sum through the shell and keeps the first field. A hex SHA-256 digest is 64
// characters, so substr(0, 64) drops the newline that cut leaves behind. If the command prints
// nothing, the result is "", and a sidecar written from it holds only a newline.
std::string Sha256(const std::string& path) {
  RunResult r = Sh("sha256sum '" + path + "' | cut -d' ' -f1");
  return r.out.substr(0, 64);
}

// Fixture for the install tests. Each test gets a fresh Sandbox whose paths (app_dir, db_file,
// tmp, audit and log directories) the checks read. Packages are written under pkgs_, apart from
// the trees that install creates.
class InstallTest : public ::testing::Test {
 protected:
  // pkgs_ must exist before Package or any test writes a package into it; its mkdir result is not
  // checked.
  void SetUp() override { pkgs_ = sb_.Path("pkgs"); mkdir(pkgs_.c_str(), 0755); }

  // A package with a matching checksum sidecar.
  std::string Package(const AppFields& spec, const std::map<std::string, std::string>& files = {{"bin/hello", "hi"}},
                      const std::string& name = "") {
    // With no name given, the file is called "<id>_<version>.zol". For the default AppFields that
    // is com.example.hello_1.0.zol, the name the happy path's warning quotes. Passing a name lets
    // two packages of one id and version live side by side.
    std::string p = pkgs_ + "/" + (name.empty() ? spec.id + "_" + spec.version + ".zol" : name);
    // EXPECT rather than ASSERT, so a failed build is recorded and the caller still gets the path.
    EXPECT_TRUE(MakePackage(p, AppManifestJSON(spec), files));
    // The digest is taken after the archive is written, so the sidecar always matches. Tests that
    // want another sidecar overwrite or remove this file, or build with MakePackage directly.
    Spit(p + ".sha256", Sha256(p) + "\n");
    return p;
  }

  Sandbox sb_;
  std::string pkgs_;
};

// One successful install checked end to end: the tree, the registry record and its mode, the audit
// line, the metrics, the log and an empty TMPDIR.
TEST_F(InstallTest, HappyPathLeavesTreeRecordAuditMetricsAndLog) {
  AppFields spec;
  // Two files in different subdirectories, so the nested directories under files/ must be
  // recreated.
  std::string pkg = Package(spec, {{"bin/hello", "#!/bin/sh\necho hi\n"}, {"share/doc.txt", "doc"}});
  RunResult r = sb_.Zol({"install", pkg});
  ASSERT_EQ(r.status, 0) << r.err;
  // A successful install prints nothing on standard output; its messages go to standard error and
  // the log.
  EXPECT_EQ(r.out, "");

  // The final tree lives at <app_dir>/<id>/<version>.
  const std::string dir = sb_.app_dir + "/com.example.hello/1.0";
  EXPECT_EQ(Slurp(dir + "/files/bin/hello"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(Slurp(dir + "/files/share/doc.txt"), "doc");
  EXPECT_EQ(Slurp(dir + "/manifest.json"), AppManifestJSON(spec));
  // The staging tree "<version>.installing" must be gone once the install has committed.
  EXPECT_FALSE(PathExists(dir + ".installing"));

  // The registry is a JSON array with two-space indentation and one object per app. installed_at
  // is matched only by the characters a timestamp may hold, since its value changes each run.
  EXPECT_THAT(Slurp(sb_.db_file),
              MatchesRegex("\\[\n  \\{\n    \"id\": \"com.example.hello\",\n    \"name\": \"Hello\",\n"
                           "    \"version\": \"1.0\",\n    \"arch\": \"x86_64\",\n    \"base\": \"testbase\",\n"
                           "    \"kind\": \"cli\",\n    \"install_path\": \"" + dir + "\",\n"
                           "    \"status\": \"installed\",\n    \"installed_at\": \"[0-9T:.+Z-]+\"\n  \\}\n\\]"));
  struct stat st;
  ASSERT_EQ(stat(sb_.db_file.c_str(), &st), 0);
  // The registry is written with mode 0640, whatever the umask of the test.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // One JSON object per line in the audit log, with user root and the final install path.
  EXPECT_THAT(Slurp(sb_.audit_dir + "/audit.log"),
              MatchesRegex("\\{\"event\":\"PKG_INSTALL\",\"timestamp\":\"[0-9-]+T[0-9:]+Z\",\"user\":\"root\","
                           "\"pkg_name\":\"com.example.hello\",\"version\":\"1.0\",\"install_path\":\"" + dir +
                           "\"\\}\n"));
  EXPECT_THAT(Slurp(sb_.metrics_path), HasSubstr("zol_installed_packages 1\n"));
  std::string log = Slurp(sb_.log_dir + "/zol.log");
  EXPECT_THAT(log, ContainsRegex("\\[INFO\\] [0-9T:+Z-]+ Installed com.example.hello 1.0\n"));
  // A .sha256 alone proves integrity but not authenticity, so install warns and still succeeds.
  EXPECT_THAT(log, HasSubstr("[warn] com.example.hello_1.0.zol has no .sig signature \u2014 integrity verified, "
                             "but authenticity unconfirmed"));
  // Nothing of the install stays in the temporary directory.
  EXPECT_EQ(Sh("ls -A '" + sb_.tmp + "'").out, "");
}

// Each refused install must end with its step's message and leave no tree, no staging tree, no
// registry and nothing in TMPDIR.
TEST_F(InstallTest, FailuresReportTheirStepAndLeaveNothing) {
  AppFields ok;
  std::string good = Package(ok);
  // A valid package copied under a .tar.gz name: it is refused by its name before anything is
  // unpacked.
  std::string not_zol = pkgs_ + "/pkg.tar.gz";
  Sh("cp '" + good + "' '" + not_zol + "'");
  std::string no_files = pkgs_ + "/nofiles.zol";
  {
    // An archive holding only manifest.json, made in a throwaway directory. The block keeps this
    // step apart from the packages built next.
    Sh("d=$(mktemp -d); printf '%s' '" + AppManifestJSON(ok) + "' > $d/manifest.json; tar -czf '" + no_files +
       "' -C $d manifest.json; rm -rf $d");
  }
  AppFields bad_arch;
  bad_arch.arch = "amd64";
  // "amd64" fails the manifest's arch check, and the message nests the steps: validate package,
  // parse manifest, manifest error.
  std::string wrong_arch = Package(bad_arch, {{"x", "y"}}, "arch.zol");
  AppFields missing_script;
  missing_script.install_script = "files/nothere.sh";
  AppFields escaping;
  // The script path resolves against the staging tree <app_dir>/com.example.hello/1.0.installing.
  // Two ".." steps reach <app_dir>, so the path becomes <app_dir>/etc/x, outside the tree, and is
  // refused before anything runs.
  escaping.install_script = "../../etc/x";
  AppFields failing;
  failing.install_script = "files/fail.sh";
  // The script exits with status 3, which the message reports as "exit status 3".
  std::string fail_pkg = Package(failing, {{"fail.sh", "#!/bin/sh\nexit 3\n"}}, "fail.zol");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"install"}, "[FATAL] usage: zol-cli install <package.zol>\n"},
      {{"install", not_zol}, "[FATAL] install failed: validate package: not a .zol file: " + not_zol + "\n"},
      {{"install", no_files}, "[FATAL] install failed: validate package: missing files directory in package\n"},
      {{"install", wrong_arch},
       "[FATAL] install failed: validate package: parse manifest: manifest error: arch: invalid architecture: "
       "amd64\n"},
      {{"install", Package(escaping, {{"x", "y"}}, "esc.zol")},
       "[FATAL] install failed: install lifecycle script failed: lifecycle script path \"" + sb_.app_dir + "/etc/x\" escapes install "
       "directory \"" + sb_.app_dir + "/com.example.hello/1.0.installing\"\n"},
      {{"install", fail_pkg},
       "[FATAL] install failed: install lifecycle script failed: lifecycle script " + sb_.app_dir +
           "/com.example.hello/1.0.installing/files/fail.sh: exit status 3\n"},
  };
  // The same checks follow every refusal. The usage error and the bad packages alike must leave
  // the app directory, the registry and TMPDIR as they were.
  for (const Case& c : cases) {
    RunResult r = sb_.Zol(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    // EndsWith, because [INFO] lines may come before the final [FATAL] line.
    EXPECT_THAT(r.err, testing::EndsWith(c.err)) << c.args.back();
    EXPECT_FALSE(PathExists(sb_.app_dir + "/com.example.hello/1.0")) << c.args.back();
    EXPECT_FALSE(PathExists(sb_.app_dir + "/com.example.hello/1.0.installing")) << c.args.back();
    EXPECT_FALSE(PathExists(sb_.db_file)) << c.args.back();
    EXPECT_EQ(Sh("ls -A '" + sb_.tmp + "'").out, "") << c.args.back();
  }
  // A missing script is only a hint.
  RunResult r = sb_.Zol({"install", Package(missing_script, {{"x", "y"}}, "missing.zol")});
  // A script named in the manifest but absent from the package only warns; the install goes on and
  // succeeds.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[INFO]"));
  EXPECT_THAT(r.err, HasSubstr("[warn] Lifecycle script not found: " + sb_.app_dir +
                               "/com.example.hello/1.0.installing/files/nothere.sh (skipping)"));
}

// Each row sets up sidecars, and sometimes the environment, for one package. It then checks the
// exit status and a piece of standard error.
TEST_F(InstallTest, SidecarMatrix) {
  AppFields spec;
  std::string pkg = pkgs_ + "/app.zol";
  // MakePackage rather than Package, so no .sha256 exists until a row's prepare writes one.
  ASSERT_TRUE(MakePackage(pkg, AppManifestJSON(spec), {{"bin/hello", "hi"}}));
  const std::string digest = Sha256(pkg);
  std::string upper = digest;
  // An upper-case copy of the digest. The "upper case" row expects a mismatch, so the comparison
  // is case sensitive.
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // Sixty-four zeros: digest length, but matching no package.
  const std::string wrong(64, '0');

  // Key pair for the ".sig" rows.
  RunResult kg = sb_.Zol({"keygen", "--dir", sb_.Path("keys")});
  ASSERT_EQ(kg.status, 0) << kg.err;
  const std::string tag = "Public key (base64): ";
  // The public key is the rest of keygen's line after the tag; the erase below cuts it at the
  // newline.
  std::string pub = kg.out.substr(kg.out.find(tag) + tag.size());
  pub.erase(pub.find('\n'));

  struct Case {
    const char* name;
    // Writes or signs the sidecars for the row. It runs after the loop has removed the last row's
    // sidecars.
    std::function<void()> prepare;
    // Extra environment for this row only, such as ZOL_REQUIRE_CHECKSUM or ZOL_PUBLIC_KEY.
    std::map<std::string, std::string> env;
    int status;
    std::string expect;  // substring of stderr
  } cases[] = {
      {"none", [] {}, {}, 0, "[warn] no checksum or signature for app.zol \u2014 skipping integrity check"},
      {"none required", [] {}, {{"ZOL_REQUIRE_CHECKSUM", "1"}}, 1,
       "[FATAL] install failed: package integrity check: no .sig or .sha256 found for " + pkg +
           " (ZOL_REQUIRE_CHECKSUM=1)\n"},
      {"none, true is not 1", [] {}, {{"ZOL_REQUIRE_CHECKSUM", "true"}}, 0, "skipping integrity check"},
      {"matching", [&] { Spit(pkg + ".sha256", digest + "\n"); }, {}, 0, "has no .sig signature"},
      {"mismatching", [&] { Spit(pkg + ".sha256", wrong); }, {}, 1,
       "[FATAL] install failed: package integrity check failed: checksum mismatch for " + pkg},
      {"upper case", [&] { Spit(pkg + ".sha256", upper); }, {}, 1, "package integrity check failed"},
      {"empty", [&] { Spit(pkg + ".sha256", ""); }, {}, 0,
       "[warn] app.zol has an empty .sha256 and no .sig \u2014 nothing was verified\n"},
      {"blank", [&] { Spit(pkg + ".sha256", " \n"); }, {}, 0, "nothing was verified"},
      {"too long to be a digest", [&] { Spit(pkg + ".sha256", digest + std::string(8192, 'x')); }, {}, 1,
       "[FATAL] install failed: package integrity check failed: read " + pkg + ".sha256: file larger than"},
      {"empty required", [&] { Spit(pkg + ".sha256", ""); }, {{"ZOL_REQUIRE_CHECKSUM", "1"}}, 1,
       "package integrity check: empty .sha256"},
      {"unreadable required", [&] { mkdir((pkg + ".sha256").c_str(), 0755); }, {{"ZOL_REQUIRE_CHECKSUM", "1"}}, 1,
       "package integrity check: unreadable .sha256"},
      {"signed, trusted key",
       [&] {
         Spit(pkg + ".sha256", wrong);  // never read when a signature exists
         // An ASSERT inside the lambda returns only from the lambda, so a failed signing is
         // recorded and the row still runs. The signature is made with the freshly generated key,
         // which only the row passing ZOL_PUBLIC_KEY trusts. In the next row no key is passed and
         // the signature is refused.
         ASSERT_TRUE(pkgfmt::SignPackage(pkg, sb_.Path("keys/zol-signing.key")).ok());
       },
       {{"ZOL_PUBLIC_KEY", pub}}, 0, ""},
      {"signed, built-in key", [&] { ASSERT_TRUE(pkgfmt::SignPackage(pkg, sb_.Path("keys/zol-signing.key")).ok()); },
       {}, 1, "[FATAL] install failed: package signature verification failed: "},
  };
  for (const Case& c : cases) {
    // Each row starts from no installed tree, no registry and no sidecars. An earlier row's
    // success would otherwise turn this install into a reinstall.
    Sh("rm -rf '" + sb_.app_dir + "' '" + pkg + ".sha256' '" + pkg + ".sig' '" + sb_.db_file + "'");
    c.prepare();
    RunResult r = sb_.Zol({"install", pkg}, c.env);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.expect)) << c.name;
    // Failed integrity checks, like successes, must leave nothing in TMPDIR.
    EXPECT_EQ(Sh("ls -A '" + sb_.tmp + "'").out, "") << c.name;
    Sh("rm -rf '" + pkg + ".sha256' '" + pkg + ".sig'");
  }
}

// Whoever owns the package file can replace it while root installs it. The
// shim stands in for that: the listed opens of the package get another one.
// Whatever the schedule, what is installed is the verified package or
// nothing.
TEST_F(InstallTest, APackageSwappedBetweenItsReadsNeverPassesForTheVerifiedOne) {
  // A signing key whose public half is passed as ZOL_PUBLIC_KEY, so the .sig round can verify.
  RunResult kg = sb_.Zol({"keygen", "--dir", sb_.Path("keys")});
  ASSERT_EQ(kg.status, 0) << kg.err;
  const std::string tag = "Public key (base64): ";
  std::string pub = kg.out.substr(kg.out.find(tag) + tag.size());
  pub.erase(pub.find('\n'));
  AppFields spec;
  const std::string pkg = Package(spec, {{"bin/hello", "verified"}}, "app.zol");
  // The same id and version with other content. Each package gets a .sha256 of its own bytes, so
  // only pkg's sidecar matches what pkg held when it was made.
  const std::string swapped = Package(spec, {{"bin/hello", "swapped"}}, "swapped.zol");
  const std::string installed = sb_.app_dir + "/" + spec.id + "/" + spec.version + "/files/bin/hello";
  // First the checksum alone guards the package, then the signature alone. The .sha256 is removed
  // before signing, so the second round cannot fall back on it.
  for (const char* sidecar : {".sha256", ".sig"}) {
    if (std::string(sidecar) == ".sig") {
      ::unlink((pkg + ".sha256").c_str());
      ASSERT_TRUE(pkgfmt::SignPackage(pkg, sb_.Path("keys/zol-signing.key")).ok());
    }
    for (const char* command : {"install", "upgrade"}) {
      // Each string lists which opens of pkg, counted from 1, get the other package. They cover
      // the first open, a later one, both of the first two, and two later ones.
      for (const char* swap : {"1", "2", "1,2", "2,3"}) {
        const std::string label = std::string(command) + " " + sidecar + " swapped at opens " + swap;
        Sh("rm -rf '" + sb_.app_dir + "' '" + sb_.db_file + "'");
        // ASAN_OPTIONS verify_asan_link_order=0 lets a sanitizer build start with another library
        // preloaded ahead of its runtime.
        RunResult r = sb_.Zol({command, pkg}, {{"LD_PRELOAD", ZOL_SWAP_SHIM},
                                               {"ZOL_SHIM_PATH", pkg},
                                               {"ZOL_SHIM_OTHER", swapped},
                                               {"ZOL_SHIM_SWAP", swap},
                                               {"ZOL_PUBLIC_KEY", pub},
                                               {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
        // Either outcome passes. Success must mean the verified bytes are installed. Failure must
        // come from the integrity or signature step and leave no installed file.
        if (r.status == 0) {
          EXPECT_EQ(Slurp(installed), "verified") << label << "\n" << r.err;
        } else {
          EXPECT_THAT(r.err, ContainsRegex("package (integrity check|signature verification) failed: ")) << label;
          EXPECT_FALSE(PathExists(installed)) << label;
        }
      }
    }
  }
}

// The extracted tree is renamed into place on one file system and copied
// across two; either way two hard-linked names install as two files.
TEST_F(InstallTest, HardLinkedNamesInstallAsTwoFilesWhereverTmpdirIs) {
  ASSERT_TRUE(EnterOwnMountNamespace()) << std::strerror(errno);
  AppFields spec;
  const std::string src = sb_.Path("hl");
  Sh("mkdir -p '" + src + "/files/bin'");
  Spit(src + "/manifest.json", AppManifestJSON(spec));
  const std::string pkg = pkgs_ + "/hl.zol";
  // b is a hard link to a. The grep for " link to " in tar's verbose listing proves the archive
  // really stores b as a link entry; otherwise the test would prove nothing.
  ASSERT_EQ(Sh("cd '" + src + "' && printf shared > files/bin/a && ln files/bin/a files/bin/b && "
               "tar -czf '" + pkg + "' manifest.json files && tar -tvzf '" + pkg + "' | grep -q ' link to '").status,
            0);
  Spit(pkg + ".sha256", Sha256(pkg) + "\n");
  const std::string other = sb_.Path("other-fs");
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  // A separate tmpfs gives TMPDIR a file system other than the app directory's, so the extracted
  // tree must be copied rather than renamed.
  ASSERT_EQ(Sh("mount -t tmpfs tmpfs '" + other + "'").status, 0);
  const std::string bin = sb_.app_dir + "/" + spec.id + "/" + spec.version + "/files/bin";
  // The same package is installed with TMPDIR first on the app directory's file system, then on
  // the tmpfs. The app directory and registry are cleared between the two.
  for (const std::string& tmpdir : {sb_.tmp, other}) {
    Sh("rm -rf '" + sb_.app_dir + "' '" + sb_.db_file + "'");
    RunResult r = sb_.Zol({"install", pkg}, {{"TMPDIR", tmpdir}});
    ASSERT_EQ(r.status, 0) << tmpdir << "\n" << r.err;
    struct stat a, b;
    ASSERT_EQ(::stat((bin + "/a").c_str(), &a), 0);
    ASSERT_EQ(::stat((bin + "/b").c_str(), &b), 0);
    EXPECT_NE(a.st_ino, b.st_ino) << tmpdir;
    // Distinct inodes, and a link count of 1 on a: the installed names share no inode.
    EXPECT_EQ(a.st_nlink, 1u) << tmpdir;
    EXPECT_EQ(Slurp(bin + "/a"), "shared");
    EXPECT_EQ(Slurp(bin + "/b"), "shared");
  }
  // The tmpfs is unmounted only when every ASSERT has passed; an early failure leaves it mounted.
  Sh("umount '" + other + "'");
}

// A package that GNU tar made with a volume label ("tar -V"): the label
// describes the archive and the member after it keeps its own type, be it
// the manifest, an empty file or a link. install and sign keep every member
// GNU tar keeps.
TEST_F(InstallTest, APackageWithAVolumeLabelInstallsAndSignsWhole) {
  // The key that sign uses below.
  RunResult kg = sb_.Zol({"keygen", "--dir", sb_.Path("keys")});
  ASSERT_EQ(kg.status, 0) << kg.err;
  AppFields spec;
  const std::string src = sb_.Path("labelled");
  Sh("mkdir -p '" + src + "/files/bin'");
  Spit(src + "/manifest.json", AppManifestJSON(spec));
  // An empty file and a symbolic link l pointing at hello, beside the manifest, so each kind of
  // member can follow the label.
  ASSERT_EQ(Sh("cd '" + src + "' && printf hi > files/bin/hello && : > files/empty && ln -s hello files/bin/l").status,
            0);
  const std::string files = sb_.app_dir + "/" + spec.id + "/" + spec.version + "/files";
  struct Case {
    const char* what;
    // Each list starts with the member that must come right after the label. --no-recursion makes
    // tar store exactly this order.
    std::string members;  // as tar takes them, without recursion
  } cases[] = {
      {"label before the manifest", "manifest.json files files/bin files/bin/hello files/bin/l files/empty"},
      {"label before an empty file", "files/empty files files/bin files/bin/hello files/bin/l manifest.json"},
      {"label before a link", "files/bin/l files files/bin files/bin/hello files/empty manifest.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string pkg = pkgs_ + "/labelled.zol";
    // -V LABEL puts a volume-label header first in the archive.
    ASSERT_EQ(Sh("cd '" + src + "' && tar --no-recursion -V LABEL -czf '" + pkg + "' " + c.members).status, 0);
    Sh("rm -rf '" + sb_.app_dir + "' '" + sb_.db_file + "'");
    RunResult r = sb_.Zol({"install", pkg});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Slurp(files + "/bin/hello"), "hi");
    EXPECT_TRUE(PathExists(files + "/empty"));
    // S_IFMT isolates the file type: l must still be a symbolic link once installed.
    EXPECT_EQ(ModeOf(files + "/bin/l") & S_IFMT, static_cast<mode_t>(S_IFLNK));

    // What GNU tar lists, the label aside, plus the signature.
    const std::string listed = Sh("tar -tzf '" + pkg + "' | grep -vx LABEL | sed 's,/$,,' | sort").out;
    r = sb_.Zol({"sign", "--key", sb_.Path("keys/zol-signing.key"), pkg});
    ASSERT_EQ(r.status, 0) << r.err;
    // sign rewrites the package with signature.json added. Removing that name must give back
    // exactly the members listed before, without LABEL. The earlier listing also had trailing
    // slashes stripped, so the signed archive's directories must list without one.
    EXPECT_EQ(Sh("tar -tzf '" + pkg + "' | grep -vx signature.json | sort").out, listed);
  }
}

// A registry that is not JSON, or is JSON but not a list of records. Either way install stops at
// loading it, before touching the app tree, the audit log, the metrics or the log.
TEST_F(InstallTest, AnUndecodableRegistryFailsTheInstallBeforeAnyTree) {
  AppFields spec;
  const std::string pkg = Package(spec);
  for (const char* text : {"not json", "[7]"}) {
    Sh("rm -rf '" + sb_.app_dir + "'");
    Spit(sb_.db_file, text);
    RunResult r = sb_.Zol({"install", pkg});
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_THAT(r.err, HasSubstr("[FATAL] install failed: load db: ")) << text;
    EXPECT_FALSE(PathExists(sb_.app_dir + "/" + spec.id)) << text;
    // The unreadable registry is left byte for byte as it was.
    EXPECT_EQ(Slurp(sb_.db_file), text);
    EXPECT_THAT(Slurp(sb_.audit_dir + "/audit.log"), Not(HasSubstr("PKG_INSTALL"))) << text;
    EXPECT_FALSE(PathExists(sb_.metrics_path)) << text;
    EXPECT_THAT(r.err, Not(HasSubstr("Installed com.example.hello"))) << text;
    EXPECT_EQ(Sh("ls -A '" + sb_.tmp + "'").out, "") << text;
  }
}

// The registry's lock is a step of its own: a failure to take it is no
// registry that failed to load.
TEST_F(InstallTest, ARegistryLockThatCannotBeTakenFailsAsSuch) {
  AppFields spec;
  const std::string pkg = Package(spec);
  // A directory where the lock file goes makes its open fail with "is a directory".
  ASSERT_EQ(Sh("mkdir -p '" + sb_.db_file + ".lock'").status, 0);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"install", pkg}, "install failed"},
      {{"uninstall", spec.id}, "uninstall failed"},
  };
  // Both install and uninstall must report "lock db" rather than a registry that failed to load,
  // and must create neither a tree nor a registry.
  for (const auto& [args, failed] : cases) {
    SCOPED_TRACE(args[0]);
    RunResult r = sb_.Zol(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("[FATAL] " + failed + ": lock db: open " + sb_.db_file + ".lock: is a directory\n"));
    EXPECT_FALSE(PathExists(sb_.app_dir + "/" + spec.id));
    EXPECT_FALSE(PathExists(sb_.db_file));
  }
}

// A disk that fails part way into the package: the read error is what the
// install reports, never a tree it could not read taken for a bad package.
TEST_F(InstallTest, AReadErrorOfThePackageIsReportedAsSuch) {
  AppFields spec;
  // A fixed seed makes the 256 KiB of noise the same every run. Random bytes barely compress, so
  // the archive stays about that large and 100000 bytes lands inside this member.
  std::mt19937 gen(7);
  std::string noise(256 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(gen());
  const std::string pkg = Package(spec, {{"bin/hello", "hi"}, {"share/noise", noise}}, "app.zol");
  struct stat st;
  // The archive's size places the last failure point 4 bytes before its end.
  ASSERT_EQ(::stat(pkg.c_str(), &st), 0);
  // The gzip header, the first members, the middle of the large member, the
  // gzip trailer.
  for (long long after : {0LL, 5000LL, 100000LL, static_cast<long long>(st.st_size) - 4}) {
    for (const char* command : {"install", "upgrade"}) {
      const std::string label = std::string(command) + " failing after " + std::to_string(after) + " bytes";
      // Every read of pkg past ZOL_SHIM_EIO_AFTER bytes should fail. Both commands must report
      // that read error, not a confusing "missing files directory" from a partly read tree.
      RunResult r = sb_.Zol({command, pkg}, {{"LD_PRELOAD", ZOL_EIO_SHIM},
                                             {"ZOL_SHIM_EIO_PATH", pkg},
                                             {"ZOL_SHIM_EIO_AFTER", std::to_string(after)},
                                             {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
      EXPECT_EQ(r.status, 1) << label;
      EXPECT_THAT(r.err, HasSubstr("read " + pkg + ": input/output error\n")) << label << "\n" << r.err;
      EXPECT_THAT(r.err, Not(HasSubstr("missing files directory"))) << label;
      EXPECT_FALSE(PathExists(sb_.app_dir + "/" + spec.id)) << label;
      EXPECT_FALSE(PathExists(sb_.db_file)) << label;
      // The aborted read must also leave nothing extracted in TMPDIR.
      EXPECT_EQ(Sh("ls -A '" + sb_.tmp + "'").out, "") << label;
    }
  }
}

TEST_F(InstallTest, HostileManifestValuesAreRefusedBeforeAnythingIsCreated) {
  AppFields neighbour;
  neighbour.id = "com.example.neighbour";
  // An app installed first. Every hostile package must leave it, its record and its files
  // untouched.
  ASSERT_EQ(sb_.Zol({"install", Package(neighbour)}).status, 0);
  // A snapshot of the registry, compared after each refusal.
  const std::string before = Slurp(sb_.db_file);

  struct Case {
    std::string field, value;
  } cases[] = {
      {"version", "../x"}, {"id", "a/b"}, {"id", ".."},        {"id", "x\\y"},
      {"base", "."},       {"id", "base.evil"}, {"id", "com.calderim.base.evil"},
      {"version", std::string("1\0" "2", 3)},
      // A line feed would cut a log line in two and put another's words in
      // the log; no control character belongs in a directory name.
      {"version", "1.0\n[WARN] 2026-01-01T00:00:00Z forged line"}, {"id", "com.example.a\rb"},
      {"base", "ubuntu\t24.04"}, {"id", "com.example.\x7f"},
      // Names the install gives to trees in transit beside a version: as
      // versions, installing 1.0 would remove or take over them.
      {"version", "1.0.installing"}, {"version", "1.0.replaced-a1B2c3"}, {"version", "1.0.removing-x"},
  };
  // Numbers the package files, so each row writes its own hostileN.zol and no row overwrites
  // another's.
  int n = 0;
  for (const Case& c : cases) {
    AppFields spec;
    spec.id = "com.example.hostile";
    // Only the named field differs from a valid spec, so the refusal can only come from that
    // value.
    if (c.field == "id") spec.id = c.value;
    if (c.field == "version") spec.version = c.value;
    if (c.field == "base") spec.base = c.value;
    std::string pkg = Package(spec, {{"bin/x", "x"}}, "hostile" + std::to_string(n++) + ".zol");
    RunResult r = sb_.Zol({"install", pkg});
    EXPECT_EQ(r.status, 1) << c.field << "=" << c.value;
    // The error must name the field.
    EXPECT_THAT(r.err, HasSubstr("[FATAL] install failed: invalid manifest " + c.field)) << c.value;
    // The app directory must hold only the neighbour, with no directory from the hostile id or
    // version.
    EXPECT_EQ(Sh("ls -A '" + sb_.app_dir + "'").out, "com.example.neighbour\n") << c.value;
    EXPECT_EQ(Slurp(sb_.db_file), before);
  }
  // Nothing may have been written at <root>/x by any row.
  EXPECT_FALSE(PathExists(sb_.root + "/x"));
  EXPECT_EQ(Slurp(sb_.app_dir + "/com.example.neighbour/1.0/files/bin/hello"), "hi");
}

// During the script, ZOL_INSTALL_PATH names the staging tree. A failing script on a reinstall
// leaves the earlier tree in place.
TEST_F(InstallTest, ScriptSeesStagingPathAndAFailureKeepsThePreviousInstall) {
  AppFields spec;
  spec.install_script = "files/setup.sh";
  std::string marker = sb_.Path("seen");
  // The script writes the ZOL_INSTALL_PATH it sees into the marker file.
  std::string good = Package(spec, {{"setup.sh", "#!/bin/sh\nprintf '%s' \"$ZOL_INSTALL_PATH\" > " + marker + "\n"},
                                    {"bin/hello", "v1"}});
  // An inherited value is passed in; the marker must show that install replaced it with its own
  // staging path.
  RunResult r = sb_.Zol({"install", good}, {{"ZOL_INSTALL_PATH", "/inherited"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Slurp(marker), sb_.app_dir + "/com.example.hello/1.0.installing");

  std::string bad = Package(spec, {{"setup.sh", "#!/bin/sh\nexit 3\n"}, {"bin/hello", "v2"}}, "bad.zol");
  r = sb_.Zol({"install", bad});
  EXPECT_EQ(r.status, 1);
  // The failed reinstall of the same version leaves v1's files in place, and its staging tree is
  // gone too.
  EXPECT_EQ(Slurp(sb_.app_dir + "/com.example.hello/1.0/files/bin/hello"), "v1");
  EXPECT_FALSE(PathExists(sb_.app_dir + "/com.example.hello/1.0.installing"));
}

TEST_F(InstallTest, KilledDuringScriptThenInstalledAgain) {
  AppFields spec;
  spec.install_script = "files/slow.sh";
  std::string flag = sb_.Path("started");
  // The script records its own pid (kept by the exec) and its parent's, the
  // install itself, so exactly those two are killed and nothing else running.
  std::string pkg = Package(spec, {{"slow.sh", "#!/bin/sh\necho $PPID $$ > " + flag + ".new\nmv " + flag +
                                                   ".new " + flag + "\nexec sleep 30\n"}});
  std::vector<std::string> argv = {ZolBin(), "install", pkg};
  std::vector<std::string> env = sb_.Env();
  // Polls every 50 ms, up to 200 times (10 seconds), for the flag. The script writes the flag with
  // mv, so it appears whole and sscanf never reads half a line. If it never appears, nothing is
  // killed and the status check fails.
  std::thread killer([&] {
    for (int i = 0; i < 200 && !PathExists(flag); ++i) usleep(50000);
    int install_pid = 0, script_pid = 0;
    if (sscanf(Slurp(flag).c_str(), "%d %d", &install_pid, &script_pid) == 2) {
      // Killing the install process kills it outright with no cleanup, which leaves its staging
      // tree behind.
      kill(install_pid, SIGKILL);
      kill(script_pid, SIGKILL);
    }
  });
  RunResult r = RunArgv(argv, env);
  killer.join();
  // Death by SIGKILL is expected as status 128 + 9 = 137.
  EXPECT_EQ(r.status, 128 + SIGKILL);
  // The killed install's staging tree is still there.
  EXPECT_TRUE(IsDir(sb_.app_dir + "/com.example.hello/1.0.installing"));

  // The script is dropped so the second package installs normally over the leftover.
  spec.install_script.clear();
  std::string again = Package(spec, {{"bin/hello", "hi"}}, "again.zol");
  r = sb_.Zol({"install", again});
  ASSERT_EQ(r.status, 0) << r.err;
  // A later install must clear away the stale .installing tree rather than fail on it.
  EXPECT_FALSE(PathExists(sb_.app_dir + "/com.example.hello/1.0.installing"));
  EXPECT_TRUE(IsDir(sb_.app_dir + "/com.example.hello/1.0/files"));
}

TEST_F(InstallTest, ReinstallWhoseCommitFailsKeepsTheOldTreeAndRecord) {
  AppFields spec;
  ASSERT_EQ(sb_.Zol({"install", Package(spec, {{"bin/hello", "old"}})}).status, 0);
  const std::string record = Slurp(sb_.db_file);
  const std::string id_dir = sb_.app_dir + "/com.example.hello";
  // An immutable id directory refuses every rename inside it.
  ASSERT_EQ(Sh("chattr +i '" + id_dir + "'").status, 0);
  RunResult r = sb_.Zol({"install", Package(spec, {{"bin/hello", "new"}}, "new.zol")});
  // The flag is cleared before any check, since an immutable directory could not be removed later.
  Sh("chattr -i '" + id_dir + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Slurp(id_dir + "/1.0/files/bin/hello"), "old");
  EXPECT_EQ(Slurp(sb_.db_file), record);

  // And a reinstall that can commit replaces the tree.
  r = sb_.Zol({"install", Package(spec, {{"bin/hello", "new"}}, "new2.zol")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Slurp(id_dir + "/1.0/files/bin/hello"), "new");
  // Only 1.0 remains: no staging tree or set-aside old tree is left beside it.
  EXPECT_EQ(Sh("ls -A '" + id_dir + "'").out, "1.0\n");
}

// A registry that cannot be saved after the tree was committed (its disk is
// full) takes the commit back: no tree stays that no record names, and a
// reinstall's old tree, which the record still names, is back in place.
TEST_F(InstallTest, ARegistrySaveThatFailsTakesTheCommitBack) {
  ASSERT_TRUE(EnterOwnMountNamespace()) << std::strerror(errno);
  const std::string db_dir = sb_.root + "/db";
  // A 64 KiB tmpfs over <root>/db. The registry is expected to live there, so filling it makes
  // every later save fail.
  ASSERT_EQ(Sh("mkdir -p " + Q(db_dir) + " && mount -t tmpfs -o size=64k tmpfs " + Q(db_dir)).status, 0);
  AppFields spec;
  ASSERT_EQ(sb_.Zol({"install", Package(spec, {{"bin/hello", "old"}})}).status, 0);
  const std::string record = Slurp(sb_.db_file);
  const std::string audit = Slurp(sb_.audit_dir + "/audit.log");
  // dd writes until the disk is full; its error is discarded.
  Sh("dd if=/dev/zero of=" + Q(db_dir + "/fill") + " bs=4k 2>/dev/null");
  const std::string id_dir = sb_.app_dir + "/" + spec.id;

  AppFields other = spec;
  other.id = "com.example.other";
  // Built before spec.version changes, so this package is a reinstall of 1.0.
  const std::string again = Package(spec, {{"bin/hello", "new"}}, "again.zol");
  // From here spec is 2.0, giving an upgrade. other, copied earlier, keeps 1.0 under a new id: a
  // fresh install.
  spec.version = "2.0";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"install", again}, "install failed"},
      {{"upgrade", Package(spec, {{"bin/hello", "two"}})}, "upgrade failed"},
      {{"install", Package(other)}, "install failed"},
  };
  // Every failed save must leave the registry, the old tree with its "old" content, and the audit
  // log unchanged.
  for (const auto& [args, failed] : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    RunResult r = sb_.Zol(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("[FATAL] " + failed + ": save to db: "));
    EXPECT_THAT(r.err, HasSubstr("no space left on device"));
    EXPECT_EQ(Slurp(sb_.db_file), record);
    EXPECT_EQ(Sh("ls -A " + Q(id_dir)).out, "1.0\n");
    EXPECT_EQ(Slurp(id_dir + "/1.0/files/bin/hello"), "old");
    // The new id's directory must be empty or absent; 2>/dev/null makes an absent one print
    // nothing.
    EXPECT_EQ(Sh("ls -A " + Q(sb_.app_dir + "/" + other.id) + " 2>/dev/null").out, "");
    EXPECT_EQ(Slurp(sb_.audit_dir + "/audit.log"), audit);
  }
  Sh("umount " + Q(db_dir));
}

// "1.0.replaced" is a valid version. A reinstall of 1.0 must not mistake that tree for its own old
// tree set aside, nor remove it.
TEST_F(InstallTest, ReinstallKeepsAVersionNamedLikeTheOldTreeSetAside) {
  AppFields spec;
  spec.version = "1.0.replaced";
  ASSERT_EQ(sb_.Zol({"install", Package(spec, {{"bin/hello", "other version"}})}).status, 0);
  spec.version = "1.0";
  ASSERT_EQ(sb_.Zol({"install", Package(spec, {{"bin/hello", "first"}})}).status, 0);
  RunResult r = sb_.Zol({"install", Package(spec, {{"bin/hello", "second"}}, "again.zol")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id_dir = sb_.app_dir + "/com.example.hello";
  EXPECT_EQ(Slurp(id_dir + "/1.0/files/bin/hello"), "second");
  EXPECT_EQ(Slurp(id_dir + "/1.0.replaced/files/bin/hello"), "other version");
  EXPECT_EQ(Sh("ls -A '" + id_dir + "'").out, "1.0\n1.0.replaced\n");
}

TEST_F(InstallTest, RelativeAppDirIsRecordedAbsolute) {
  AppFields spec;
  std::string pkg = Package(spec);
  std::vector<std::string> argv = {ZolBin(), "install", pkg};
  // DRAV_APP_DIR is relative and the command runs in sb_.root, so the recorded path must be that
  // relative name joined to sb_.root.
  RunResult r = RunArgv(argv, sb_.Env({{"DRAV_APP_DIR", "rel-apps"}}), "", sb_.root);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(Slurp(sb_.db_file), HasSubstr("\"install_path\": \"" + sb_.root + "/rel-apps/com.example.hello/1.0\""));
}

TEST_F(InstallTest, ParallelInstallsAreAllRecorded) {
  std::vector<std::string> pkgs;
  // Eight distinct ids, so each install adds its own record.
  for (int i = 0; i < 8; ++i) {
    AppFields spec;
    spec.id = "com.example.app" + std::to_string(i);
    pkgs.push_back(Package(spec));
  }
  std::vector<std::thread> threads;
  std::vector<int> status(8, -1);
  for (int i = 0; i < 8; ++i) {
    // Each thread writes only its own slot of status. The slots are read only after every join.
    threads.emplace_back([&, i] { status[i] = sb_.Zol({"install", pkgs[i]}).status; });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(status[i], 0) << i;
  std::string db = Slurp(sb_.db_file);
  // All eight records must be present: no concurrent save may overwrite another's addition.
  for (int i = 0; i < 8; ++i) EXPECT_THAT(db, HasSubstr("\"id\": \"com.example.app" + std::to_string(i) + "\""));
}

TEST_F(InstallTest, UpgradeAndUninstall) {
  AppFields spec;
  ASSERT_EQ(sb_.Zol({"install", Package(spec, {{"bin/hello", "one"}})}).status, 0);
  spec.version = "2.0";
  RunResult r = sb_.Zol({"upgrade", Package(spec, {{"bin/hello", "two"}})});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(" Upgrading com.example.hello from 1.0 to 2.0\n"));
  std::string db = Slurp(sb_.db_file);
  EXPECT_THAT(db, HasSubstr("\"version\": \"2.0\""));
  EXPECT_THAT(db, Not(HasSubstr("\"version\": \"1.0\"")));
  // Upgrade records only 2.0 but leaves the 1.0 tree on disk.
  EXPECT_TRUE(IsDir(sb_.app_dir + "/com.example.hello/1.0"));

  r = sb_.Zol({"uninstall", "com.example.hello"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(" Uninstalled com.example.hello\n"));
  // Uninstall empties the id directory but, as this check allows, may leave the directory itself.
  // The registry is then an empty array.
  EXPECT_EQ(Sh("ls -A " + Q(sb_.app_dir + "/com.example.hello")).out, "");
  EXPECT_EQ(Slurp(sb_.db_file), "[]");
  EXPECT_THAT(Slurp(sb_.audit_dir + "/audit.log"),
              ContainsRegex("\\{\"event\":\"PKG_UNINSTALL\",\"timestamp\":\"[^\"]+\",\"user\":\"root\","
                            "\"pkg_name\":\"com.example.hello\",\"version\":\"2.0\"\\}\n$"));
  EXPECT_THAT(Slurp(sb_.metrics_path), HasSubstr("zol_installed_packages 0\n"));

  // A second uninstall of the same id fails as not installed.
  r = sb_.Zol({"uninstall", "com.example.hello"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, testing::EndsWith("[FATAL] uninstall failed: app com.example.hello not installed\n"));
  EXPECT_THAT(sb_.Zol({"uninstall"}).err, testing::EndsWith("[FATAL] usage: zol-cli uninstall <appid>\n"));
  EXPECT_THAT(sb_.Zol({"upgrade"}).err, testing::EndsWith("[FATAL] usage: zol-cli upgrade <package.zol>\n"));
}

// The versions that earlier installs left beside the recorded one go with
// it; a directory there that a record names stays.
TEST_F(InstallTest, UninstallRemovesEveryVersionNoRecordNames) {
  AppFields spec;
  // Three versions installed in turn, each leaving its tree on disk.
  for (const char* version : {"1.0", "2.0", "3.0"}) {
    spec.version = version;
    ASSERT_EQ(sb_.Zol({"install", Package(spec)}).status, 0) << version;
  }
  AppFields other;
  other.id = "com.example.other";
  ASSERT_EQ(sb_.Zol({"install", Package(other)}).status, 0);
  const std::string id_dir = sb_.app_dir + "/" + spec.id;
  // A registry edited by hand: the other application lives among these.
  const std::string moved = sb_.app_dir + "/" + other.id + "/1.0";
  // Moves the other app's tree into this id's directory as 0.5 and points its record there with
  // sed.
  ASSERT_EQ(Sh("mv " + Q(moved) + " " + Q(id_dir + "/0.5") + " && sed -i 's|" + moved + "|" + id_dir + "/0.5|' " +
               Q(sb_.db_file)).status,
            0);

  RunResult r = sb_.Zol({"uninstall", spec.id});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only 0.5 survives, because a record still names it. 1.0, 2.0 and the recorded 3.0 are removed.
  EXPECT_EQ(Sh("ls -A " + Q(id_dir)).out, "0.5\n");
  EXPECT_TRUE(IsDir(id_dir + "/0.5/files"));
  // The unrecorded trees are reported removed in version order, before the final "Uninstalled"
  // line.
  EXPECT_TRUE(InOrder(r.err, {"Removed unrecorded install " + id_dir + "/1.0\n",
                              "Removed unrecorded install " + id_dir + "/2.0\n", "Uninstalled com.example.hello\n"}));
  EXPECT_THAT(Slurp(sb_.db_file), HasSubstr(id_dir + "/0.5"));
}

TEST_F(InstallTest, UpgradeNamesTheStepThatCannotReadThePackage) {
  const std::string pkg = pkgs_ + "/app.zol";
  struct Case {
    std::string name;
    // Each member is a type letter ('d' or 'f'), a path and its content.
    std::vector<CraftedMember> members;  // none: the file is not an archive
    std::string err;                     // the start of the [FATAL] line
  } cases[] = {
      {"not an archive", {}, "[FATAL] upgrade failed: extract package: "},
      {"no manifest", {{'d', "files", ""}, {'f', "files/x", "y"}}, "[FATAL] upgrade failed: read manifest: "},
      {"manifest not JSON", {{'f', "manifest.json", "{"}, {'d', "files", ""}},
       "[FATAL] upgrade failed: parse manifest: "},
      // Refused by the extractor although the manifest alone reads well.
      {"member outside the tree", {{'f', "manifest.json", "{}"}, {'f', "files/../../x", "y"}},
       "[FATAL] upgrade failed: extract package: "},
  };
  for (const Case& c : cases) {
    // No members means the file is plain text, not an archive.
    if (c.members.empty()) {
      Spit(pkg, "not a package");
    } else {
      RunResult made = CraftPackage(pkg, c.members);
      ASSERT_EQ(made.status, 0) << c.name << ": " << made.err;
    }
    RunResult r = sb_.Zol({"upgrade", pkg});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.name << ": " << r.err;
    // Every failure stops before the app directory or the registry is created.
    EXPECT_FALSE(PathExists(sb_.app_dir)) << c.name;
    EXPECT_FALSE(PathExists(sb_.db_file)) << c.name;
    EXPECT_EQ(Sh("ls -A '" + sb_.tmp + "'").out, "") << c.name;
  }
}

TEST_F(InstallTest, UninstallScriptFailureStillRemoves) {
  AppFields spec;
  spec.uninstall_script = "files/bye.sh";
  // The uninstall script exits 4.
  ASSERT_EQ(sb_.Zol({"install", Package(spec, {{"bye.sh", "#!/bin/sh\nexit 4\n"}})}).status, 0);
  RunResult r = sb_.Zol({"uninstall", spec.id});
  // A failing uninstall script only warns: the uninstall succeeds and the tree is removed.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[INFO]"));
  EXPECT_THAT(r.err, HasSubstr("[warn] Uninstall lifecycle script failed (continuing): lifecycle script "));
  EXPECT_FALSE(PathExists(sb_.app_dir + "/com.example.hello/1.0"));
}

// Installs and uninstalls under concurrency and interruption. A kill is
// injected at the Nth call of one system call with strace, for every N the
// command reaches.


// The install path the registry text records for `id`, or "".
std::string RecordedPath(const std::string& db, const std::string& id) {
  // Searches the registry's pretty-printed text, not parsed JSON. It finds the id, then the first
  // install_path after it, and returns the value up to the next quote. For example, '"id":
  // "com.example.hello", ... "install_path": "/a/1.0"' gives "/a/1.0". A missing id or key gives
  // "".
  size_t at = db.find("\"id\": \"" + id + "\"");
  if (at == std::string::npos) return "";
  const std::string key = "\"install_path\": \"";
  at = db.find(key, at);
  if (at == std::string::npos) return "";
  at += key.size();
  return db.substr(at, db.find('"', at) - at);
}

// A package tree of one generation: enough files that a copy or a removal
// takes many steps, each file naming its generation.
std::map<std::string, std::string> Generation(const std::string& gen, int files) {
  // Generation("a", 3) gives bin/hello = "a" and share/f0..f2 = "a0", "a1", "a2". Every file names
  // its generation, so mixed trees show.
  std::map<std::string, std::string> out = {{"bin/hello", gen}};
  for (int i = 0; i < files; ++i) out["share/f" + std::to_string(i)] = gen + std::to_string(i);
  return out;
}

// Whether `dir` holds exactly the install of `manifest` with the files of one
// of `gens`, nothing missing and nothing mixed.
::testing::AssertionResult CompleteTree(const std::string& dir, const std::string& manifest,
                                        const std::vector<std::map<std::string, std::string>>& gens) {
  // The manifest must match exactly, or the tree fails at once.
  if (Slurp(dir + "/manifest.json") != manifest) return ::testing::AssertionFailure() << dir << ": manifest";
  // Lists every regular file under files/ relative to it, as "./share/f0" and so on, sorted.
  const std::string listing = Sh("cd '" + dir + "/files' && find . -type f | sort").out;
  for (const auto& files : gens) {
    std::string want;
    std::map<std::string, std::string> sorted;
    // Rebuilds the expected listing with find's "./" prefix, ordered by the map's key order.
    for (const auto& [rel, content] : files) sorted["./" + rel] = content;
    for (const auto& [rel, content] : sorted) want += rel + "\n";
    // A listing with a missing or extra file cannot be this generation; the next one is tried.
    if (listing != want) continue;
    bool same = true;
    for (const auto& [rel, content] : files) same = same && Slurp(dir + "/files/" + rel) == content;
    // Success needs one generation whose file set and contents both match in full. Half of one and
    // half of another fails.
    if (same) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << dir << " is not a complete tree:\n" << listing;
}

TEST_F(InstallTest, ParallelInstallsOfOnePackageRecordACompleteTree) {
  AppFields spec;
  const auto files = Generation("g", 40);
  const std::string pkg = Package(spec, files);
  const std::string id_dir = sb_.app_dir + "/" + spec.id;
  // 20 rounds of 16 simultaneous installs of one package, so races between staging, commit and
  // saving the registry get many chances to show.
  constexpr int kRounds = 20, kInstalls = 16;
  for (int round = 0; round < kRounds; ++round) {
    Sh("rm -rf '" + sb_.app_dir + "' '" + sb_.db_file + "'");
    std::vector<RunResult> results(kInstalls);
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstalls; ++i) {
      threads.emplace_back([&, i] { results[i] = sb_.Zol({"install", pkg}); });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kInstalls; ++i) EXPECT_EQ(results[i].status, 0) << "round " << round << "\n" << results[i].err;
    const std::string db = Slurp(sb_.db_file);
    EXPECT_EQ(RecordedPath(db, spec.id), id_dir + "/1.0") << "round " << round;
    // The first and last "id" keys are the same one: exactly one record.
    EXPECT_EQ(db.find("\"id\""), db.rfind("\"id\"")) << "round " << round << ": one record\n" << db;
    EXPECT_TRUE(CompleteTree(id_dir + "/1.0", AppManifestJSON(spec), {files})) << "round " << round;
    // No staging or set-aside tree is left beside 1.0.
    EXPECT_EQ(Sh("ls -A '" + id_dir + "'").out, "1.0\n") << "round " << round;
    // Stops at the first bad round, so the output shows one failure.
    if (HasFailure()) break;
  }
}

// The leak checker of sanitizer builds cannot run under a tracer.
// SIGINT, SIGTERM or SIGHUP while install, upgrade or sign unpacks a large
// package: the command stops with the signal's name and TMPDIR keeps no
// directory of it.
TEST_F(InstallTest, SignalMidExtractionLeavesNoTemporaryDirectory) {
  std::string big;
  // 48 MiB of random bytes, 8 per draw, does not compress. Unpacking it takes long enough for the
  // signal to land mid-extraction.
  big.reserve(48 << 20);
  std::mt19937_64 random(7);
  while (big.size() < (48u << 20)) {
    const uint64_t v = random();
    big.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  AppFields spec;
  const std::string pkg = Package(spec, {{"bin/hello", "hi"}, {"share/big", big}});
  // The key that the sign case needs.
  ASSERT_EQ(sb_.Zol({"keygen", "--dir", sb_.Path("keys")}).status, 0);
  struct Case {
    std::string command, signal, fatal;
  };
  const Case cases[] = {
      {"install " + Q(pkg), "INT", "[FATAL] install failed: interrupted by signal: interrupt\n"},
      {"upgrade " + Q(pkg), "TERM", "[FATAL] upgrade failed: interrupted by signal: terminated\n"},
      {"sign --key " + Q(sb_.Path("keys/zol-signing.key")) + " " + Q(pkg), "HUP",
       "[FATAL] sign failed: interrupted by signal: hangup\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    RunResult r;
    for (int attempt = 0; attempt < 5; ++attempt) {
      // env --default-signal=INT restores the default SIGINT handling that a shell takes away from
      // background jobs. The loop waits up to 2000 × 2 ms for a zol- entry in TMPDIR, which shows
      // unpacking has begun, then signals the command. It prints the exit code and any zol- entry
      // still left. Any leftover would add lines and break the exact "rc=1\n" match.
      r = RunArgv({"/bin/sh", "-c",
                   "env --default-signal=INT " + Q(ZolBin()) + " " + c.command + " >/dev/null 2>" + Q(sb_.Path("err")) + " & Z=$!\n"
                   "i=0; while [ $i -lt 2000 ] && ! ls \"$TMPDIR\" | grep -q '^zol-'; do i=$((i+1)); sleep 0.002; done\n"
                   "kill -" + c.signal + " $Z; wait $Z; echo rc=$?; ls \"$TMPDIR\" | grep '^zol-' || true\n"},
                  sb_.Env());
      // A command that finished first tells nothing: try again.
      if (r.out != "rc=0\n") break;
    }
    EXPECT_EQ(r.out, "rc=1\n") << r.err;
    // The command's standard error went to this file, and must hold only the signal's [FATAL]
    // line.
    EXPECT_EQ(Slurp(sb_.Path("err")), c.fatal);
  }
}

class TracedInstallTest : public InstallTest {
 protected:
  // Tests needing strace are skipped where it is not installed.
  void SetUp() override {
    ZOL_REQUIRE_TOOL("strace");
    InstallTest::SetUp();
  }
  // Sandbox environment with the leak checker off, since the commands run under strace.
  std::vector<std::string> TracedEnv() const { return sb_.Env({{"ASAN_OPTIONS", "detect_leaks=0"}}); }
};

// What is checked is what is installed only while the package is read once:
// neither the upgrade's version line nor the search for a base beside it
// opens the file again.
TEST_F(TracedInstallTest, InstallAndUpgradeOpenThePackageOnce) {
  AppFields spec;
  const std::string pkg = Package(spec);
  const std::string trace = sb_.Path("opens.trace");
  for (const char* command : {"install", "upgrade"}) {
    // -f follows child processes, -qq silences strace's own notices, and only the open calls are
    // traced.
    RunResult r = RunArgv({"strace", "-f", "-qq", "-o", trace, "-e", "trace=open,openat,openat2", ZolBin(), command, pkg},
                          TracedEnv());
    ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
    // Counts the traced opens of exactly this path that returned a descriptor; failed opens end in
    // -1 and are not counted.
    RunResult opens = Sh("grep -F '\"" + pkg + "\"' '" + trace + "' | grep -c ' = [0-9][0-9]*$'");
    EXPECT_EQ(opens.out, "1\n") << command << "\n" << Slurp(trace);
  }
  // The upgrade ran after the install of the same package, hence "from 1.0 to 1.0".
  EXPECT_THAT(Slurp(sb_.log_dir + "/zol.log"), HasSubstr("Upgrading com.example.hello from 1.0 to 1.0\n"));
}

// What install, reinstall, upgrade and uninstall report done is on disk (the
// rules are in tests/sync_trace.h), also where the file system cannot
// exchange two trees in one step and where the package is unpacked on
// another file system and copied into place.
TEST_F(TracedInstallTest, WhatIsReportedDoneIsOnDisk) {
  ASSERT_TRUE(EnterOwnMountNamespace()) << std::strerror(errno);
  const std::string other_fs = sb_.Path("other-fs");
  // A second file system for the step that unpacks into TMPDIR away from the app directory.
  ASSERT_EQ(Sh("mkdir " + Q(other_fs) + " && mount -t tmpfs tmpfs " + Q(other_fs)).status, 0);
  AppFields spec;
  // Generations a, b and c make each step install different contents.
  const std::string one = Package(spec, Generation("a", 3), "a.zol");
  const std::string again = Package(spec, Generation("b", 3), "b.zol");
  spec.version = "2.0";
  const std::string two = Package(spec, Generation("c", 3), "c.zol");
  struct Step {
    std::vector<std::string> args;
    const char* how = "";
    std::vector<std::string> strace_args = {};
    std::string tmpdir = "";
  };
  const Step steps[] = {
      {{"install", one}},
      {{"install", again}},
      {{"install", one}, ", no exchange", {"-e", "inject=renameat2:error=EINVAL"}},
      {{"install", again}, ", unpacked on another file system", {}, other_fs},
      {{"upgrade", two}},
      {{"uninstall", spec.id}},
  };
  for (const Step& step : steps) {
    std::vector<std::string> argv = {ZolBin()};
    argv.insert(argv.end(), step.args.begin(), step.args.end());
    SCOPED_TRACE(step.args[0] + " " + step.args[1] + step.how);
    SyncTraceOptions options;
    options.strace_args = step.strace_args;
    const std::vector<std::string> env =
        step.tmpdir.empty() ? TracedEnv() : sb_.Env({{"ASAN_OPTIONS", "detect_leaks=0"}, {"TMPDIR", step.tmpdir}});
    SyncTracedRun traced = RunSyncTraced(argv, env, sb_.Path("sync.trace"), options);
    ASSERT_EQ(traced.run.status, 0) << traced.run.err;
    // The sync rules in tests/sync_trace.h judge the traced calls; each successful step must pass
    // them.
    EXPECT_TRUE(traced.durable);
  }
  Sh("umount " + Q(other_fs));
}

TEST_F(TracedInstallTest, ReinstallKilledAtEachRenameKeepsACompleteTreeAndTheRerunLeavesNoHolder) {
  AppFields spec;
  // Two generations alternate, so each reinstall changes every file and a mixed tree is caught.
  const std::vector<std::map<std::string, std::string>> gens = {Generation("a", 4), Generation("b", 4)};
  const std::string pkgs[] = {Package(spec, gens[0], "a.zol"), Package(spec, gens[1], "b.zol")};
  const std::string id_dir = sb_.app_dir + "/" + spec.id;
  ASSERT_EQ(sb_.Zol({"install", pkgs[0]}).status, 0);
  // Index of the package the next install uses. It flips after each install that completes, since
  // 1.0 then holds the other generation.
  int next = 1;

  // Without an exchange in one step (file systems that lack it) the old way
  // has a moment without a tree; then only the rerun's clean-up is checked.
  struct Mode {
    const char* name;
    std::vector<std::string> strace_args;
    bool atomic;
  } modes[] = {
      {"exchange", {}, true},
      {"no exchange", {"-e", "inject=renameat2:error=EINVAL"}, false},
  };
  for (const Mode& mode : modes) {
    for (const std::string sys : {"rename", "renameat", "renameat2"}) {
      // In that mode every renameat2 already gets an injected error, so it is not used as a kill
      // point.
      if (!mode.atomic && sys == "renameat2") continue;
      // when=n kills at the nth call of sys. n grows until an install finishes without reaching an
      // nth call, and the bound of 20 stops the loop should it never finish.
      for (int n = 1;; ++n) {
        ASSERT_LT(n, 20) << mode.name << " " << sys;
        const std::string where = std::string(mode.name) + ", kill at " + sys + " #" + std::to_string(n);
        std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", "/dev/null"};
        argv.insert(argv.end(), mode.strace_args.begin(), mode.strace_args.end());
        for (const std::string& a : {std::string("-e"), "inject=" + sys + ":signal=KILL:when=" + std::to_string(n),
                                     ZolBin(), std::string("install"), pkgs[next]}) {
          argv.push_back(a);
        }
        RunResult r = RunArgv(argv, TracedEnv());
        if (r.status == 0) {
          EXPECT_TRUE(CompleteTree(id_dir + "/1.0", AppManifestJSON(spec), {gens[next]})) << where;
          // The next kill point installs the other generation.
          next ^= 1;
          break;
        }
        ASSERT_EQ(r.status, 128 + SIGKILL) << where << "\n" << r.err;
        const std::string recorded = RecordedPath(Slurp(sb_.db_file), spec.id);
        // Whatever step was killed, the record still names 1.0.
        ASSERT_EQ(recorded, id_dir + "/1.0") << where;
        if (mode.atomic) {
          // With an exchange, 1.0 always holds one whole generation, old or new.
          EXPECT_TRUE(CompleteTree(recorded, AppManifestJSON(spec), gens)) << where;
        }

        // The rerun must clean up whatever the killed install left and install a complete tree
        // with only 1.0 beside it.
        r = sb_.Zol({"install", pkgs[next]});
        ASSERT_EQ(r.status, 0) << where << "\n" << r.err;
        EXPECT_TRUE(CompleteTree(id_dir + "/1.0", AppManifestJSON(spec), {gens[next]})) << where;
        EXPECT_EQ(Sh("ls -A '" + id_dir + "'").out, "1.0\n") << where;
        next ^= 1;
      }
    }
  }
}

TEST_F(TracedInstallTest, UninstallKilledDuringRemovalNeverLeavesARecordOverAPartTree) {
  AppFields spec;
  const auto files = Generation("u", 1);
  const std::string pkg = Package(spec, files);
  const std::string id_dir = sb_.app_dir + "/" + spec.id;
  const std::string manifest = AppManifestJSON(spec);

  // The removal itself (unlinkat, rmdir) comes after the record is gone. The
  // renames set the tree aside and then save the registry: a kill between
  // them leaves the record over no tree, never over part of one.
  for (const std::string sys : {"unlinkat", "rmdir", "rename"}) {
    // Raises n until an uninstall completes before the nth call of sys; the bound of 200 ends the
    // loop otherwise.
    for (int n = 1;; ++n) {
      ASSERT_LT(n, 200) << sys;
      const std::string where = "kill at " + sys + " #" + std::to_string(n);
      // Each iteration starts from a fresh install.
      ASSERT_EQ(sb_.Zol({"install", pkg}).status, 0) << where;
      RunResult r = RunArgv({"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                             "inject=" + sys + ":signal=KILL:when=" + std::to_string(n), ZolBin(), "uninstall",
                             spec.id},
                            TracedEnv());
      if (r.status == 0) {
        EXPECT_EQ(Sh("ls -A '" + id_dir + "'").out, "") << where;
        break;
      }
      ASSERT_EQ(r.status, 128 + SIGKILL) << where << "\n" << r.err;
      const std::string recorded = RecordedPath(Slurp(sb_.db_file), spec.id);
      // Where the record still names an existing path (always, unless the kill was at a rename),
      // that tree must be whole.
      if (!recorded.empty() && (sys != "rename" || PathExists(recorded))) {
        EXPECT_TRUE(CompleteTree(recorded, manifest, {files})) << where;
      } else if (!recorded.empty()) {
        // Killed at a rename with the record kept but its path gone: the tree was set aside as
        // 1.0.removing-something and must be whole there.
        RunResult aside = Sh("ls -d '" + id_dir + "'/1.0.removing-*");
        EXPECT_TRUE(CompleteTree(aside.out.substr(0, aside.out.find('\n')), manifest, {files})) << where;
      }

      // The rerun finishes whatever the killed one left; when it had
      // finished the removal, there is nothing left to uninstall.
      const bool left = !recorded.empty() || Sh("ls -A '" + id_dir + "'").out != "";
      r = sb_.Zol({"uninstall", spec.id});
      if (left) {
        ASSERT_EQ(r.status, 0) << where << "\n" << r.err;
        EXPECT_THAT(r.err, HasSubstr(" Uninstalled com.example.hello\n")) << where;
        // The rerun's audit entry names version 1.0, read from the record the killed run left.
        EXPECT_THAT(Slurp(sb_.audit_dir + "/audit.log"),
                    ContainsRegex("\"event\":\"PKG_UNINSTALL\"[^\n]*\"version\":\"1.0\"\\}\n$"))
            << where;
      } else {
        EXPECT_THAT(r.err, testing::EndsWith("app com.example.hello not installed\n")) << where;
      }
      // Either way, at the end no record and no tree remain.
      EXPECT_EQ(RecordedPath(Slurp(sb_.db_file), spec.id), "") << where;
      EXPECT_EQ(Sh("ls -A '" + id_dir + "'").out, "") << where;
    }
  }
}

TEST_F(InstallTest, SidecarsThatAreNotRegularFilesFailAtOnce) {
  AppFields spec;
  const std::string pkg = pkgs_ + "/app.zol";
  // No sidecar is made here; each case puts one FIFO in place instead.
  ASSERT_TRUE(MakePackage(pkg, AppManifestJSON(spec), {{"bin/hello", "hi"}}));
  struct Case {
    std::string sidecar, command, err;
  } cases[] = {
      {".sha256", "install", "[FATAL] install failed: package integrity check failed: read " + pkg +
                                 ".sha256: not a regular file\n"},
      {".sig", "install", "[FATAL] install failed: package signature verification failed: read " + pkg +
                              ".sig: not a regular file\n"},
      {".sha256", "upgrade", "[FATAL] upgrade failed: package integrity check failed: read " + pkg +
                                 ".sha256: not a regular file\n"},
      {".sig", "upgrade", "[FATAL] upgrade failed: package signature verification failed: read " + pkg +
                              ".sig: not a regular file\n"},
  };
  for (const Case& c : cases) {
    const std::string where = c.command + " with a FIFO " + c.sidecar;
    Sh("rm -f '" + pkg + ".sha256' '" + pkg + ".sig'");
    // A FIFO in place of the sidecar: opening it for reading would block with no writer, so it
    // must be refused as not a regular file.
    ASSERT_EQ(mkfifo((pkg + c.sidecar).c_str(), 0644), 0);
    // A hang ends in the timeout's status 124 (the answer comes in a tenth of
    // a second; the timeout leaves room for slow builds on a busy machine).
    RunResult r = RunArgv({"timeout", "20", ZolBin(), c.command, pkg}, sb_.Env());
    EXPECT_EQ(r.status, 1) << where;
    EXPECT_THAT(r.err, testing::EndsWith(c.err)) << where;
    EXPECT_FALSE(PathExists(sb_.app_dir + "/" + spec.id)) << where;
    EXPECT_EQ(Sh("ls -A '" + sb_.tmp + "'").out, "") << where;
  }
}

TEST_F(InstallTest, PackageThatIsAFifoFailsAtOnce) {
  const std::string pkg = pkgs_ + "/fifo.zol";
  // The package path itself is a FIFO, so any open for reading would block.
  ASSERT_EQ(mkfifo(pkg.c_str(), 0644), 0);
  // With a checksum sidecar too, which starts the package's hashing.
  Sh("echo '" + std::string(64, '0') + "  fifo.zol' > '" + pkg + ".sha256'");
  for (const char* command : {"install", "upgrade"}) {
    RunResult r = RunArgv({"timeout", "20", ZolBin(), command, pkg}, sb_.Env());
    EXPECT_EQ(r.status, 1) << command;
    // The refusal comes from opening the package, before any extraction, and leaves TMPDIR empty.
    EXPECT_THAT(r.err, testing::HasSubstr("open source: open " + pkg + ": not a regular file\n")) << command;
    EXPECT_EQ(Sh("ls -A '" + sb_.tmp + "'").out, "") << command;
  }
}

}  // namespace
}  // namespace e2e
