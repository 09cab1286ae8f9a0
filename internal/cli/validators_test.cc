/*
 * Checks that command validation refuses shell characters, line breaks, NUL and ".." in program
 * paths and arguments. It also checks the package directory-name rule, and how a prepared command
 * starts: null input, discarded output, no environment or directory of its own, no descriptor
 * above 2, and no shell fallback for a script without an interpreter line. The PreparedCommand
 * fixture gives each of its tests a fresh temporary directory.
 */
#include "internal/cli/validators.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/pkgfmt/names.h"
#include "internal/util/files.h"
#include "internal/util/tempdir.h"

namespace cli {
namespace {

TEST(CommandValidator, RefusesShellCharactersNulAndDotDot) {
  using namespace std::string_literals;
  // Each forbidden character is shown in the middle of an otherwise fine value.
  const std::string bad[] = {
      "a`b"s, "a$b"s, "a;b"s, "a&b"s, "a|b"s, "a>b"s, "a<b"s, "a\nb"s, "a\rb"s,
      "a\0b"s, "a..b"s, "../x"s, "x/.."s,
  };
  for (const std::string& v : bad) {
    // PrintToString shows the NUL, line-feed and carriage-return cases escaped in a failure trace,
    // where the raw value would be unreadable.
    SCOPED_TRACE(testing::PrintToString(v));
    EXPECT_EQ(ValidateCommandArg(v).message(), "invalid command argument: " + v);
    // The program path gets the same character rules; the "/opt/" prefix makes each value a path.
    EXPECT_EQ(ValidateCommandBinary("/opt/" + v).message(), "invalid command path: /opt/" + v);
    // The bad value comes after an accepted one, so the error must name the offending argument
    // rather than the first.
    auto cmd = NewValidatedCommand("/bin/true", {"ok", v});
    ASSERT_FALSE(cmd.ok());
    EXPECT_EQ(cmd.error().message(), "invalid command argument: " + v);
  }
  // Spaces, quotes, percent signs, single dots and the empty string all pass; only the listed
  // characters and a ".." pair are refused.
  const std::string good[] = {"", "-x", "--flag=value", "/opt/a.b/c", "a b", "100%", "'q'", "x.y"};
  for (const std::string& v : good) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(ValidateCommandArg(v).ok());
  }
  EXPECT_EQ(ValidateCommandBinary("").message(), "command path is empty");
  // A bare name without a slash is accepted, which the later tests rely on for "readlink", "echo"
  // and "sh".
  EXPECT_TRUE(ValidateCommandBinary("umount").ok());

  // The program is checked before the arguments.
  auto cmd = NewValidatedCommand("/bin/a;b", {"c$d"});
  // With both parts bad, the message names the path and not "c$d".
  ASSERT_FALSE(cmd.ok());
  EXPECT_EQ(cmd.error().message(), "invalid command path: /bin/a;b");
}

TEST(DirNameRule, Table) {
  struct Case {
    const char* value;
    bool ok;
  };
  // A ".." anywhere in the name is refused, not only a whole ".." component, as are "." alone and
  // either kind of slash.
  const Case cases[] = {
      {"ubuntu24.04", true}, {"org.example.app", true}, {"1.0.0-rc1", true}, {"..a", false},
      {"", false},           {".", false},              {"a/b", false},      {"a\\b", false},
      {"x..y", false},       {"..", false},             {"/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(pkgfmt::ValidDirName(c.value), c.ok);
  }
}

class PreparedCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = util::TempDir::Make("zol-cmd-test-");
    ASSERT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
  }
  std::optional<util::TempDir> dir_;
};

TEST_F(PreparedCommand, DefaultsAreNullInputDiscardedOutputInheritedRest) {
  // readlink of the child's descriptor 0 prints what its input is connected to; "/dev/null\n"
  // shows that input is null.
  auto cmd = NewValidatedCommand("readlink", {"/proc/self/fd/0"});
  ASSERT_TRUE(cmd.ok());
  EXPECT_FALSE(cmd->env.has_value());
  EXPECT_TRUE(cmd->dir.empty());
  auto out = util::RunProcessOutput(*cmd);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "/dev/null\n");

  auto echo = NewValidatedCommand("echo", {"should not be seen"});
  ASSERT_TRUE(echo.ok());
  // Capturing redirects this process's own stdout and stderr, so the captures stay empty only if
  // the child's output goes elsewhere.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  util::Error err = util::RunProcess(*echo);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(err.ok()) << err.message();
}

TEST_F(PreparedCommand, NoDescriptorAboveTwoReachesTheChild) {
  // Opened without close-on-exec on purpose: only the starter may keep it out.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // Descriptor 37 is left open across exec unless the starter closes it; 2 is the control case
  // that must reach the child.
  ASSERT_EQ(::dup2(fd, 37), 37);
  ::close(fd);
  auto probe = [](const char* path) {
    auto cmd = NewValidatedCommand("sh", {"-c", std::string("test -e ") + path});
    return util::RunProcess(*cmd);
  };
  EXPECT_TRUE(probe("/proc/self/fd/2").ok());
  // "test -e" exits with 1 when the child has no descriptor 37.
  EXPECT_EQ(probe("/proc/self/fd/37").message(), "exit status 1");
  ::close(37);
}

TEST_F(PreparedCommand, ScriptWithoutInterpreterLineFailsToStart) {
  std::string script = dir_->path() + "/noshebang";
  std::string marker = dir_->path() + "/ran";
  // The file is executable but starts with no "#!" line, so exec fails with ENOEXEC and the error
  // is reported as is.
  ASSERT_TRUE(util::WriteFile(script, "touch " + marker + "\n", 0755).ok());
  auto cmd = NewValidatedCommand(script);
  ASSERT_TRUE(cmd.ok());
  util::Error err = util::RunProcess(*cmd);
  EXPECT_EQ(err.message(), "fork/exec " + script + ": exec format error");
  EXPECT_FALSE(util::Exists(marker));  // no shell stepped in
}

}  // namespace
}  // namespace cli
