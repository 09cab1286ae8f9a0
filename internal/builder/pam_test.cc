/*
 * Exercises the PAM fix-up in a scratch tree. SetUp makes a rootfs whose libpam.so.0 is a link to
 * a versioned file, plus a "host" directory that the planted-link cases aim at, and a
 * site-packages with bytecode of pamela and of another module. Run captures stdout and splits it
 * into lines, so each test states exactly which progress messages PatchPAMLibrary prints.
 */
#include "internal/builder/pam.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/builder/tree_testing.h"

namespace builder {
namespace {

using namespace testing;  // the tree helpers

// The lookup line appears twice, the second time inside a string literal, to show that only the
// first occurrence is rewritten.
const std::string kModule =
    "from ctypes import CDLL\n"
    "LIBPAM = CDLL(find_library(\"pam\"))\n"
    "AGAIN = 'LIBPAM = CDLL(find_library(\"pam\"))'\n";
// Differs from kModule only in the second line.
const std::string kPatched =
    "from ctypes import CDLL\n"
    "LIBPAM = CDLL(find_library(\"pam\") or \"libpam.so.0\")\n"
    "AGAIN = 'LIBPAM = CDLL(find_library(\"pam\"))'\n";

class PAMTest : public testing::TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    files_ = Path("files");
    sp_ = Path("files/site-packages");
    rootfs_ = Path("rootfs");
    // The copy must hold the versioned file's bytes even though FindPAMLib returns the link's
    // path; "host/libpam.so.0" is what the planted links point at and must never change.
    MakeTree(rootfs_, {"f usr/lib/x86_64-linux-gnu/libpam.so.0.85.1 \x7f" "ELF fake pam",
                       "l usr/lib/x86_64-linux-gnu/libpam.so.0 libpam.so.0.85.1",
                       "f host/libpam.so.0 host library"});
    // Two pamela bytecode names (one with an opt tag) must go, while other.cpython-311.pyc and
    // other.py must stay.
    MakeTree(sp_, {"f __pycache__/pamela.cpython-311.pyc old", "f __pycache__/pamela.cpython-312.opt-1.pyc old",
                   "f __pycache__/other.cpython-311.pyc keep", "f other.py o"});
  }
  std::vector<std::string> Run() {
    ::testing::internal::CaptureStdout();
    PatchPAMLibrary(sp_, files_, rootfs_);
    // printf output is buffered, so stdout is flushed before the capture ends or the messages
    // could be lost.
    std::fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    // Only text ended by a newline becomes a line; every message PatchPAMLibrary prints ends in
    // one.
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(out.substr(at, nl - at));
    }
    return lines;
  }
  std::string Bundled() const {
    // The path printed is the rootfs link as found, not the versioned file it resolves to.
    return "  [pam] Bundled " + Path("rootfs") + "/usr/lib/x86_64-linux-gnu/libpam.so.0 -> files/lib/libpam.so.0";
  }
  const std::string kPatchedLine = "  [pam] Patched pamela.py: added libpam.so.0 fallback for chroot";

  std::string files_, sp_, rootfs_;
};

TEST_F(PAMTest, PatchesTheModuleAndBundlesTheLibrary) {
  Spit(sp_ + "/pamela.py", kModule, 0640);
  EXPECT_EQ(Run(), (std::vector<std::string>{Bundled(), kPatchedLine}));
  EXPECT_EQ(Slurp(files_ + "/lib/libpam.so.0"), Slurp(rootfs_ + "/usr/lib/x86_64-linux-gnu/libpam.so.0.85.1"));
  EXPECT_EQ(Slurp(sp_ + "/pamela.py"), kPatched);
  struct stat st;
  ASSERT_EQ(::stat((sp_ + "/pamela.py").c_str(), &st), 0);
  // The mode given to Spit survives the rewrite, because the file is truncated in place rather
  // than replaced.
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the module keeps its mode";
  EXPECT_EQ(FileListing(sp_ + "/__pycache__"), (std::vector<std::string>{"f 0644 /other.cpython-311.pyc = keep"}));
}

// The library is still bundled, but with no matching line the module and all three bytecode files
// remain.
TEST_F(PAMTest, ModuleWithoutTheLineIsLeftAlone) {
  Spit(sp_ + "/pamela.py", "LIBPAM = CDLL('libpam.so.0')\n");
  EXPECT_EQ(Run(), (std::vector<std::string>{Bundled()}));
  EXPECT_EQ(Slurp(sp_ + "/pamela.py"), "LIBPAM = CDLL('libpam.so.0')\n");
  EXPECT_EQ(FileListing(sp_ + "/__pycache__").size(), 3u);
}

// No module means no output and no files/lib directory at all.
TEST_F(PAMTest, NoModuleNoFixUp) {
  EXPECT_TRUE(Run().empty());
  struct stat st;
  EXPECT_NE(::lstat((files_ + "/lib").c_str(), &st), 0);
}

// A link the Debian package left in files/lib never carries the copy out:
// the host's library stays as it was and only the module is patched.
TEST_F(PAMTest, PlantedLinksLeaveTheHostUntouched) {
  const std::string host = Path("rootfs/host");
  struct Case {
    std::string name;
    std::vector<std::string> planted;
  } cases[] = {
      {"library link", {"l lib/libpam.so.0 " + host + "/libpam.so.0"}},
      {"relative library link", {"l lib/libpam.so.0 ../../rootfs/host/libpam.so.0"}},
      {"lib directory link", {"l lib " + host}},
  };
  for (const auto& c : cases) {
    // files/lib is cleared and the module reset to unpatched text before each case, so each case
    // plants its link into a clean tree.
    ASSERT_TRUE(util::RemoveAll(files_ + "/lib").ok());
    Spit(sp_ + "/pamela.py", kModule);
    MakeTree(files_, c.planted);
    // The missing "Bundled" line shows the copy refused to pass through the planted link, yet the
    // module is still patched.
    EXPECT_EQ(Run(), (std::vector<std::string>{kPatchedLine})) << c.name;
    EXPECT_EQ(FileListing(host), (std::vector<std::string>{"f 0644 /libpam.so.0 = host library"})) << c.name;
    EXPECT_EQ(Slurp(sp_ + "/pamela.py"), kPatched) << c.name;
  }
}

TEST_F(PAMTest, RootfsCandidatesInOrder) {
  const std::string r = Path("r");
  MakeTree(r, {"f usr/lib/libpam.so.0 6", "f usr/lib64/libpam.so.0 5", "f lib/aarch64-linux-gnu/libpam.so.0 4",
               "l lib/x86_64-linux-gnu/libpam.so.0 missing"});
  // The x86_64 lib link dangles and is skipped, so the next existing candidate in
  // kRootfsCandidates order wins over usr/lib64 and usr/lib.
  EXPECT_EQ(FindPAMLib(r), r + "/lib/aarch64-linux-gnu/libpam.so.0") << "a dangling link does not count";
  MakeTree(r, {"f usr/lib/aarch64-linux-gnu/libpam.so.0 2"});
  // A later MakeTree adds an entry that sits earlier in the candidate list, and it now wins.
  EXPECT_EQ(FindPAMLib(r), r + "/usr/lib/aarch64-linux-gnu/libpam.so.0");
}

}  // namespace
}  // namespace builder
