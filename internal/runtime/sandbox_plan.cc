#include "internal/runtime/sandbox_plan.h"

#include "internal/runtime/overlay.h"
#include "internal/util/dir_list.h"
#include "internal/util/paths.h"

namespace runtime {

SandboxPlan PlanSandbox(const std::string& base_rootfs, const std::string& install_path,
                        const std::string& entry_command, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, const SandboxOptions& opts, const PlanHost& host) {
  SandboxPlan plan;
  plan.base_rootfs = base_rootfs;
  plan.root = base_rootfs;
  // A missing, unreadable or empty layer would add nothing to the root but
  // the cost of an overlay.
  const std::string app_layer = util::JoinPath({install_path, "files", "rootfs-overlay"});
  if (DirHasContent(app_layer)) {
    plan.overlay = SandboxPlan::Overlay{app_layer, util::JoinPath(host.run_parent, RunName(host.pid))};
    plan.root = OverlayMount(app_layer, base_rootfs, plan.overlay->run_dir).merged_dir();
  }
  plan.app_files = util::JoinPath(install_path, "files");
  // The host's shadow files go only into an overlay, whose writes leave
  // with the run.
  plan.mounts = BuildMountPlan(plan.root, plan.overlay.has_value(), host.root);
  plan.group = {RunName(host.pid), opts.mem_limit_mb, opts.cpu_weight, opts.cgroup_root};
  plan.child.program = entry_command;
  plan.child.args = args;
  plan.child.env = env;
  plan.child.root = plan.root;
  plan.child.no_new_privs = opts.no_new_privs;
  return plan;
}

bool DirHasContent(const std::string& dir) {
  auto names = util::ListDir(dir);
  return names.ok() && !names->empty();
}

}  // namespace runtime
