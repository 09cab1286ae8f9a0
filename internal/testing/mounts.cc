/*
 * Reads the calling thread's mountinfo through util::MountPointsAtOrBelow, keeping points at or
 * below "/"; Mounted matches whole entries only, never prefixes.
 */
#include "internal/testing/mounts.h"

#include <algorithm>

#include "internal/testing/files.h"
#include "internal/util/mountinfo.h"

namespace testutil {

std::vector<std::string> MountPoints() {
  return util::MountPointsAtOrBelow(Slurp("/proc/thread-self/mountinfo"), "/");
}

bool Mounted(const std::string& path) {
  const std::vector<std::string> points = MountPoints();
  return std::find(points.begin(), points.end(), path) != points.end();
}

}  // namespace testutil
