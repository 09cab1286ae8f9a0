/*
 * Tests RunLifecycleScript against a scratch tree: the fixture makes app.installing with a files
 * directory, plus a sibling outside directory, under root_. Recorder scripts write their
 * environment, working directory and standard input target to files beside the tree. The cases
 * check that a script sees exactly one ZOL_INSTALL_PATH and inherits the rest, and is made 0755.
 * They check that lexical and link escapes are refused with nothing run or chmodded, that missing
 * scripts are skipped with an INFO note, and that failures name the script's path.
 */
#include "internal/cli/lifecycle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <sstream>

#include "internal/cli/tree_testing.h"
#include "internal/util/files.h"
#include "internal/util/paths.h"
#include "internal/util/strings.h"

namespace cli {
namespace {

using std::string_literals::operator""s;

class Lifecycle : public TreeTest {
 protected:
  // root_ is inherited from TreeTest, so its SetUp must run before the paths below are built from
  // it.
  void SetUp() override {
    TreeTest::SetUp();
    tree_ = root_ + "/app.installing";
    ASSERT_TRUE(util::EnsureDir(tree_ + "/files").ok());
    outside_ = root_ + "/outside";
    ASSERT_TRUE(util::EnsureDir(outside_).ok());
  }
  // A script that records how it was started, in a file beside the tree.
  std::string Recorder(const std::string& out) {
    // readlink on descriptor 0 uses Linux's /proc and records where the script's standard input
    // really points.
    return "#!/bin/sh\n"
           "env > '" + out + ".env'\n"
           "pwd > '" + out + ".pwd'\n"
           "readlink /proc/self/fd/0 > '" + out + ".stdin'\n";
  }
  std::string tree_, outside_;
};

TEST_F(Lifecycle, ScriptSeesItsTreeOnceAndInheritsTheRest) {
  std::string rec = root_ + "/rec";
  Put(tree_ + "/files/setup.sh", Recorder(rec), 0644);
  // A stale value already in the environment shows the script gets one replaced entry, not the
  // inherited one plus a new one.
  ASSERT_EQ(::setenv("ZOL_INSTALL_PATH", "/inherited/value", 1), 0);
  // The directory is passed on exactly as given, unclean form included.
  util::Error err = RunLifecycleScript("files/setup.sh", tree_ + "/");
  ::unsetenv("ZOL_INSTALL_PATH");
  ASSERT_TRUE(err.ok()) << err.message();

  std::istringstream env(Read(rec + ".env"));
  std::vector<std::string> entries;
  for (std::string line; std::getline(env, line);) {
    if (line.rfind("ZOL_INSTALL_PATH=", 0) == 0) entries.push_back(line);
  }
  EXPECT_EQ(entries, std::vector<std::string>{"ZOL_INSTALL_PATH=" + tree_ + "/"});
  EXPECT_NE(Read(rec + ".env").find("PATH="), std::string::npos);
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The script runs in the test's own working directory, not in the tree.
  EXPECT_EQ(Read(rec + ".pwd"), std::string(cwd) + "\n");
  EXPECT_EQ(Read(rec + ".stdin"), "/dev/null\n");
  EXPECT_EQ(Mode(tree_ + "/files/setup.sh"), 0755u);
}

TEST_F(Lifecycle, AbsolutePathAndLinkInsideTheTreeRun) {
  std::string rec = root_ + "/rec";
  // Created 0600 so the later 0755 check proves the mode change reached the link's target.
  Put(tree_ + "/files/real.sh", Recorder(rec), 0600);
  ASSERT_EQ(::symlink("real.sh", (tree_ + "/files/via-link.sh").c_str()), 0);
  ASSERT_TRUE(RunLifecycleScript(tree_ + "/files/./via-link.sh", tree_).ok());
  EXPECT_EQ(Mode(tree_ + "/files/real.sh"), 0755u);  // the link's target was made runnable
  EXPECT_TRUE(util::Exists(rec + ".env"));
}

TEST_F(Lifecycle, EscapesAreRefusedBeforeAnythingRuns) {
  std::string marker = root_ + "/ran";
  Put(outside_ + "/evil.sh", "#!/bin/sh\ntouch '" + marker + "'\n", 0644);
  ASSERT_EQ(::symlink((outside_ + "/evil.sh").c_str(), (tree_ + "/files/abs-link.sh").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside/evil.sh", (tree_ + "/files/rel-link.sh").c_str()), 0);
  // "up" leads two levels up to root_, so files/up/outside/evil.sh stays inside lexically and
  // escapes only through this link.
  ASSERT_EQ(::symlink("../..", (tree_ + "/files/up").c_str()), 0);
  struct Case {
    std::string script, path;
  };
  // Lexical escapes are reported with the cleaned path, while escapes through a link keep the path
  // inside the tree rather than the link's target.
  const Case cases[] = {
      {"../../etc/x", util::CleanPath(tree_ + "/../../etc/x")},
      {"files/../../outside/evil.sh", outside_ + "/evil.sh"},
      {outside_ + "/evil.sh", outside_ + "/evil.sh"},
      {"files/abs-link.sh", tree_ + "/files/abs-link.sh"},
      {"files/rel-link.sh", tree_ + "/files/rel-link.sh"},
      {"files/up/outside/evil.sh", tree_ + "/files/up/outside/evil.sh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(RunLifecycleScript(c.script, tree_).message(),
              "lifecycle script path " + util::Quote(c.path) + " escapes install directory " +
                  util::Quote(tree_));
  }
  // The marker's absence proves that none of the cases ran evil.sh.
  EXPECT_FALSE(util::Exists(marker));
  EXPECT_EQ(Mode(outside_ + "/evil.sh"), 0644u);  // no chmod through the links
}

TEST_F(Lifecycle, MissingScriptIsSkippedWithANote) {
  testing::internal::CaptureStderr();
  util::Error err = RunLifecycleScript("files/absent.sh", tree_);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_NE(log.find("[INFO] "), std::string::npos) << log;
  EXPECT_NE(log.find("[warn] Lifecycle script not found: " + tree_ + "/files/absent.sh (skipping)\n"),
            std::string::npos)
      << log;

  // A link inside the tree to nothing is just as missing.
  ASSERT_EQ(::symlink("gone.sh", (tree_ + "/files/dangling.sh").c_str()), 0);
  // The look-up through a dangling link fails with ENOENT, so it takes the same skip path as an
  // absent file.
  EXPECT_TRUE(RunLifecycleScript("files/dangling.sh", tree_).ok());
}

TEST_F(Lifecycle, FailuresNameTheScript) {
  Put(tree_ + "/files/fail.sh", "#!/bin/sh\nexit 3\n", 0755);
  // Without a shebang line the kernel cannot exec the file, giving the exec format error expected
  // below.
  Put(tree_ + "/files/plain.sh", "exit 0\n", 0755);
  // The '$' in the name is refused by the command validator, so the error has no "lifecycle
  // script" prefix.
  Put(tree_ + "/files/a$b.sh", "#!/bin/sh\n", 0755);
  struct Case {
    std::string script, error;
  };
  const Case cases[] = {
      {"files/fail.sh", "lifecycle script " + tree_ + "/files/fail.sh: exit status 3"},
      {"files/plain.sh", "lifecycle script " + tree_ + "/files/plain.sh: fork/exec " + tree_ +
                             "/files/plain.sh: exec format error"},
      {"files/a$b.sh", "invalid command path: " + tree_ + "/files/a$b.sh"},
      // No file can be named so; the failed look-up lets the validator speak.
      {"files/nul\0.sh"s, "invalid command path: " + tree_ + "/files/nul\0.sh"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(RunLifecycleScript(c.script, tree_).message(), c.error);
  }
  // A tree whose name holds ".." passes the confinement test but not the
  // command validator.
  std::string odd = root_ + "/odd..tree";
  Put(odd + "/s.sh", "#!/bin/sh\n", 0755);
  EXPECT_EQ(RunLifecycleScript("s.sh", odd).message(), "invalid command path: " + odd + "/s.sh");
}

}  // namespace
}  // namespace cli
