/*
 * Builds the environment for tar's xz. Reading uses fixed options for every core. Compressing
 * plans its threads from the usable cores and physical memory, then formats the plan as options.
 * Both paths put their options ahead of the caller's XZ_OPT through EnvironWith.
 */
#include "internal/util/xz_env.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "internal/util/command_policy.h"
#include "internal/util/cores.h"

namespace util {

namespace {

constexpr uint64_t kMiB = 1 << 20;
// What xz itself counts for one thread of preset 6 with 8 MiB blocks.
constexpr uint64_t kXzThreadBytes = 118 * kMiB;
constexpr uint64_t kXzBudgetCap = 400 * kMiB;
constexpr uint64_t kXzBlockBytes = 8 * kMiB;

// Our options, then the caller's XZ_OPT, which so wins.
std::vector<std::string> EnvironWithXzOptions(std::string opts) {
  const char* own = std::getenv("XZ_OPT");
  // An unset or empty XZ_OPT appends nothing, so the value has no trailing blank.
  if (own != nullptr && *own != '\0') opts += std::string(" ") + own;
  return EnvironWith("XZ_OPT", opts);
}

uint64_t PhysicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  // If sysconf fails, the result is 0 bytes, which plans a single thread.
  return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
}

}  // namespace

std::vector<std::string> ParallelXzEnviron() { return EnvironWithXzOptions(kParallelXzOptions); }

XzPlan PlanXzCompression(int cores, uint64_t memory_bytes) {
  // Example: 24 GiB gives a quarter of 6 GiB, which is capped to 400 MiB. 400 / 118 makes 3
  // threads, and 8 cores leave it at 3. With 1 GiB, the budget is 256 MiB and fits 2 threads.
  const uint64_t budget = std::min(memory_bytes / 4, kXzBudgetCap);
  const uint64_t fit = budget / kXzThreadBytes;
  XzPlan plan;
  // A zero fit or zero cores still yields one thread.
  plan.threads = static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(fit, std::max(cores, 1))));
  plan.block_bytes = kXzBlockBytes;
  return plan;
}

std::string XzCompressOptions(const XzPlan& plan) {
  // The division is integer division, so 8 MiB prints as "8MiB".
  return "-T" + std::to_string(plan.threads) + " --block-size=" + std::to_string(plan.block_bytes / kMiB) + "MiB";
}

std::vector<std::string> XzCompressEnviron() {
  return EnvironWithXzOptions(XzCompressOptions(PlanXzCompression(UsableCores(), PhysicalMemory())));
}

}  // namespace util
