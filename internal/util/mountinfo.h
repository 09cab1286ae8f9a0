// Reading a mount table as /proc/<pid>/mountinfo writes it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace util {

// The two tables a reader chooses between. A sandboxed run gives its own
// thread a mount namespace of its own, so the threads of one process may
// see different tables:
// - kThreadMountTable, the calling thread's: in a run's thread the only
//   table that shows the run's overlay, its /app and the plan's mounts,
//   which its teardown must see gone before it removes anything.
// - kProcessMountTable, that of the process's first thread, which never
//   leaves the host's namespace: what is mounted on the host, by which the
//   commands that change the host's trees (the uninstall of a layer) judge
//   them.
inline constexpr const char* kThreadMountTable = "/proc/thread-self/mountinfo";
inline constexpr const char* kProcessMountTable = "/proc/self/mountinfo";

// A mountinfo field with its escapes undone: the kernel writes a blank, tab,
// line feed and backslash as a backslash and three octal digits ("\040").
// Only a byte's value (\000 to \377) is an escape; any other backslash is
// itself.
std::string UnescapeMountInfo(std::string_view field);

// The mount points of the table text `mountinfo` at or below `dir` (whole
// path components: "/a" is not below "/ab"), in the table's order. Lines too
// short to hold a mount point are skipped.
std::vector<std::string> MountPointsAtOrBelow(std::string_view mountinfo, const std::string& dir);

}  // namespace util
