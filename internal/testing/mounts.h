// The mount table as a test sees it: whether a path is a mount point, judged
// by the mount point field alone (escapes undone), never by a path that
// merely appears in a line, such as a bind's source root.
#pragma once

#include <string>
#include <vector>

namespace testutil {

// The mount points of the calling thread's mount namespace, in the table's
// order. The thread's own table: a test may have unshared its namespace on
// one thread only.
std::vector<std::string> MountPoints();

// Whether `path` is exactly one of them.
bool Mounted(const std::string& path);

}  // namespace testutil
