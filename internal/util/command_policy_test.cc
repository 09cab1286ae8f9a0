/*
 * Tests how LookPath searches PATH the way exec does: a directory or a file without the execute
 * bit is skipped, a name containing "/" is returned as given, and a program found only through an
 * empty PATH entry, which stands for the working directory, is refused. Also checks the lowercase
 * words SignalText gives for several signals.
 */
#include "internal/util/command_policy.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/testing/env.h"
#include "internal/testing/files.h"
#include "internal/util/files.h"
#include "internal/util/tempdir.h"

namespace util {
namespace {

using testutil::ScopedEnv;

void WriteScript(const std::string& path, const std::string& body, mode_t mode) {
  testutil::Spit(path, "#!/bin/sh\n" + body + "\n", mode);
}

TEST(LookPath, SearchesPathLikeExecDoes) {
  auto tmp = TempDir::Make("zol-test-");
  ASSERT_TRUE(tmp.ok());
  std::string a = tmp->path() + "/a", b = tmp->path() + "/b";
  ASSERT_TRUE(MkdirAll(a, 0755).ok());
  ASSERT_TRUE(MkdirAll(b + "/tool.d", 0755).ok());
  // The mode 0644 leaves this script without the execute bit, so the search moves on to b.
  WriteScript(a + "/tool", "true", 0644);   // not executable: skipped
  WriteScript(b + "/tool", "true", 0755);
  WriteScript(a + "/only", "true", 0755);
  ::mkdir((a + "/dir").c_str(), 0755);  // a directory is never a program

  // The empty entry between a and b is part of the search path being tested.
  ScopedEnv p("PATH", (a + "::" + b).c_str());
  struct Case {
    std::string name, want, error;
  };
  const Case cases[] = {
      {"tool", b + "/tool", ""},
      {"only", a + "/only", ""},
      {"dir", "", "exec: \"dir\": executable file not found in $PATH"},
      {"missing", "", "exec: \"missing\": executable file not found in $PATH"},
      {"", "", "exec: \"\": executable file not found in $PATH"},
      {"./rel/x", "./rel/x", ""},  // a name with "/" is used as given
  };
  for (const auto& c : cases) {
    auto r = LookPath(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(LookPath, RefusesProgramFoundThroughWorkingDirectory) {
  auto tmp = TempDir::Make("zol-test-");
  ASSERT_TRUE(tmp.ok());
  WriteScript(tmp->path() + "/here", "true", 0755);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp->path().c_str()), 0);
  // The leading empty entry makes the working directory part of the search, where "here" is found
  // but refused.
  ScopedEnv p("PATH", ":/nonexistent");
  auto r = LookPath("here");
  // An empty PATH searches nothing, so "here" is simply not found.
  setenv("PATH", "", 1);
  auto empty = LookPath("here");
  // The working directory is restored before any assertion can end the test early.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "exec: \"here\": executable file not found in $PATH");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exec: \"here\": cannot run executable found relative to current directory");
}

// A wait status, an interrupted build and an interrupted sandboxed run all
// name a signal with these words.
TEST(SignalText, LowerCaseWordsKeepAbbreviations) {
  const struct {
    int sig;
    const char* text;
  } cases[] = {{SIGHUP, "hangup"},     {SIGINT, "interrupt"},   {SIGKILL, "killed"},
               {SIGTERM, "terminated"}, {SIGIO, "I/O possible"}, {SIGSEGV, "segmentation fault"}};
  for (const auto& c : cases) EXPECT_EQ(SignalText(c.sig), c.text) << c.sig;
}

}  // namespace
}  // namespace util
