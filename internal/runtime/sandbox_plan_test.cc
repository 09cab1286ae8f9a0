#include "internal/runtime/sandbox_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "internal/testing/files.h"
#include "internal/util/files.h"
#include "internal/util/tempdir.h"

namespace runtime {
namespace {

using testutil::Spit;

// A fake host, an installed base layer and application, and a run parent,
// all plain directories: the plan is checked without privileges.
class PlanSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = util::TempDir::Make("zol-sandbox-plan-test-");
    ASSERT_TRUE(t.ok());
    tmp_.emplace(std::move(*t));
    const std::string& d = tmp_->path();
    host_ = {4242, d + "/host", d + "/run"};
    for (const char* f : {"hosts", "resolv.conf", "passwd", "group", "shadow", "gshadow"}) {
      Spit(host_.root + "/etc/" + f, std::string(f) + "\n");
    }
    ASSERT_TRUE(util::EnsureDir(host_.root + "/home").ok());
    base_ = d + "/base/rootfs";
    install_ = d + "/app/1.0";
    ASSERT_TRUE(util::EnsureDir(base_ + "/etc").ok());
    ASSERT_TRUE(util::EnsureDir(install_ + "/files/bin").ok());
    opts_.mem_limit_mb = 2048;
    opts_.cpu_weight = 512;
    opts_.cgroup_root = d + "/cgroup";
  }

  SandboxPlan Plan() const {
    return PlanSandbox(base_, install_, "/app/bin/tool", {"--flag", "a b"}, {"PATH=/app/bin:/bin", "DRAV_SANDBOX=1"},
                       opts_, host_);
  }

  std::optional<util::TempDir> tmp_;
  PlanHost host_;
  std::string base_, install_;
  SandboxOptions opts_;
};

// The application's own layer makes the root an overlay in a run directory
// named for the runtime's pid, and only such a root gets the host's shadow
// files; otherwise the base layer itself is the root.
TEST_F(PlanSandboxTest, RootIsAnOverlayOnlyForALayerWithContent) {
  const std::string layer = install_ + "/files/rootfs-overlay";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool overlay;
  };
  const Case cases[] = {
      {"no layer", [] {}, false},
      {"empty layer", [&] { ASSERT_TRUE(util::EnsureDir(layer).ok()); }, false},
      {"a file, not a layer", [&] { Spit(layer, "x"); }, false},
      {"layer with an entry", [&] { Spit(layer + "/etc/motd", "app\n"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(util::RemoveAll(layer).ok());
    c.make();
    const SandboxPlan plan = Plan();
    const std::string run_dir = tmp_->path() + "/run/zol-4242";
    const std::string root = c.overlay ? run_dir + "/merged" : base_;
    EXPECT_EQ(plan.base_rootfs, base_);
    if (c.overlay) {
      EXPECT_EQ(plan.overlay, (SandboxPlan::Overlay{layer, run_dir}));
    } else {
      EXPECT_EQ(plan.overlay, std::nullopt);
    }
    EXPECT_EQ(plan.root, root);
    EXPECT_EQ(plan.child.root, root);
    EXPECT_EQ(plan.app_files, install_ + "/files");
    EXPECT_EQ(plan.mounts, BuildMountPlan(root, c.overlay, host_.root));
    EXPECT_EQ(plan.mounts.copies.size(), c.overlay ? 2u : 0u);
    EXPECT_EQ(plan.mounts.entries.size(), 9u);
    // Planning makes nothing: no run directory, no mount point.
    struct stat st;
    EXPECT_NE(::lstat(run_dir.c_str(), &st), 0);
    EXPECT_NE(::lstat((base_ + "/proc").c_str(), &st), 0);
  }
}

// The control group and the application's process come from the settings
// and the manifest as given; the group's name is the one the run asks for.
TEST_F(PlanSandboxTest, GroupAndProcessComeFromTheSettingsAndTheEntry) {
  struct Case {
    int64_t mem_limit_mb, cpu_weight;
    bool no_new_privs;
  };
  for (const Case& c : {Case{2048, 512, true}, Case{0, 0, false}}) {
    SCOPED_TRACE(c.mem_limit_mb);
    opts_.mem_limit_mb = c.mem_limit_mb;
    opts_.cpu_weight = c.cpu_weight;
    opts_.no_new_privs = c.no_new_privs;
    const SandboxPlan plan = Plan();
    EXPECT_EQ(plan.group, (SandboxPlan::Group{"zol-4242", c.mem_limit_mb, c.cpu_weight, tmp_->path() + "/cgroup"}));
    EXPECT_EQ(plan.child.program, "/app/bin/tool");
    EXPECT_EQ(plan.child.args, (std::vector<std::string>{"--flag", "a b"}));
    EXPECT_EQ(plan.child.env, (std::vector<std::string>{"PATH=/app/bin:/bin", "DRAV_SANDBOX=1"}));
    EXPECT_EQ(plan.child.no_new_privs, c.no_new_privs);
    // The executor's: known once the groups exist and the start is near.
    EXPECT_TRUE(plan.child.joins.empty());
    EXPECT_EQ(plan.child.terminal_from, 0);
  }
}

TEST(DirHasContent, ListsOrNot) {
  auto tmp = util::TempDir::Make("zol-sandbox-test-");
  ASSERT_TRUE(tmp.ok());
  EXPECT_FALSE(DirHasContent(tmp->path()));
  EXPECT_FALSE(DirHasContent(tmp->path() + "/missing"));
  std::ofstream(tmp->path() + "/x") << "";
  EXPECT_TRUE(DirHasContent(tmp->path()));
  EXPECT_FALSE(DirHasContent(tmp->path() + "/x"));
}

}  // namespace
}  // namespace runtime
