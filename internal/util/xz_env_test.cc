#include "internal/util/xz_env.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/require.h"
#include "internal/util/process.h"
#include "internal/util/tempdir.h"
#include "internal/util/files.h"

namespace util {
namespace {

std::vector<std::string> XzEntries(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    if (e.rfind("XZ_OPT=", 0) == 0) out.push_back(e);
  }
  return out;
}

TEST(ParallelXzEnviron, OursFirstThenTheCallersAndTheRestKept) {
  const char* saved = std::getenv("XZ_OPT");
  const std::string restore = saved != nullptr ? saved : "";
  ::setenv("ZOL_XZ_ENV_TEST", "kept", 1);
  const struct {
    const char* own;  // nullptr: unset
    std::string want;
  } cases[] = {
      {nullptr, "XZ_OPT=-T0 --block-size=8MiB"},
      {"", "XZ_OPT=-T0 --block-size=8MiB"},
      {"-9e -T2", "XZ_OPT=-T0 --block-size=8MiB -9e -T2"},
  };
  for (const auto& c : cases) {
    if (c.own == nullptr) {
      ::unsetenv("XZ_OPT");
    } else {
      ::setenv("XZ_OPT", c.own, 1);
    }
    std::vector<std::string> env = ParallelXzEnviron();
    EXPECT_EQ(XzEntries(env), std::vector<std::string>{c.want});
    EXPECT_EQ(std::count(env.begin(), env.end(), "ZOL_XZ_ENV_TEST=kept"), 1);
  }
  ::unsetenv("ZOL_XZ_ENV_TEST");
  if (saved != nullptr) {
    ::setenv("XZ_OPT", restore.c_str(), 1);
  } else {
    ::unsetenv("XZ_OPT");
  }
}

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = 1024 * kMiB;

// Preset 6 takes some 118 MiB a thread; the threads are what a quarter of
// the memory, at most the cap, holds: never more than the cores, never none,
// and not more on a larger machine.
TEST(PlanXzCompression, ThreadsFromTheMemoryBudgetBlocksFixed) {
  const struct {
    int cores;
    uint64_t memory;
    int threads;
  } cases[] = {
      {8, 24 * kGiB, 3},   {64, 256 * kGiB, 3}, {512, 4096 * kGiB, 3}, {2, 24 * kGiB, 2},
      {1, 24 * kGiB, 1},   {0, 24 * kGiB, 1},   {8, 1 * kGiB, 2},      {8, 940 * kMiB, 1},
      {8, 512 * kMiB, 1},  {8, 64 * kMiB, 1},   {8, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cores) + " cores, " + std::to_string(c.memory / kMiB) + " MiB");
    const XzPlan plan = PlanXzCompression(c.cores, c.memory);
    EXPECT_EQ(plan.threads, c.threads);
    // The block size decides the bytes written, so it never varies.
    EXPECT_EQ(plan.block_bytes, 8 * kMiB);
    EXPECT_EQ(XzCompressOptions(plan), "-T" + std::to_string(c.threads) + " --block-size=8MiB");
  }
}

// Fewer threads than every core write the very bytes that every core wrote,
// which is what base layers were packed with before their memory was bounded.
TEST(PlanXzCompression, OutputIsThatOfEveryCore) {
  ZOL_REQUIRE_TOOL("xz");
  auto dir = TempDir::Make("zol-xz-test-");
  ASSERT_TRUE(dir.ok());
  // Two blocks: a run of text repeated, which xz takes quickly.
  std::string run;
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  while (run.size() < 64 * 1024) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    run += "word" + std::to_string(x % 5000) + (x % 7 == 0 ? "\n" : " ");
  }
  std::string text;
  while (text.size() < 9 * kMiB) text += run;
  const std::string in = dir->path() + "/in";
  ASSERT_TRUE(WriteFile(in, text, 0644).ok());
  auto compress = [&](const std::string& opts, const std::string& out) {
    Command cmd;
    cmd.path = "/bin/sh";
    cmd.args = {"-c", "xz -c \"$0\" > \"$1\"", in, out};
    cmd.env = {"PATH=/usr/bin:/bin", "XZ_OPT=" + opts};
    return RunProcess(cmd);
  };
  const XzPlan plan = PlanXzCompression(8, 24 * kGiB);
  ASSERT_TRUE(compress("-T0 --block-size=8MiB", dir->path() + "/every.xz").ok());
  ASSERT_TRUE(compress(XzCompressOptions(plan), dir->path() + "/planned.xz").ok());
  auto every = ReadFile(dir->path() + "/every.xz");
  auto planned = ReadFile(dir->path() + "/planned.xz");
  ASSERT_TRUE(every.ok() && planned.ok());
  EXPECT_GT(every->size(), 0u);
  EXPECT_TRUE(*every == *planned) << "sizes " << every->size() << " and " << planned->size();
}

}  // namespace
}  // namespace util
