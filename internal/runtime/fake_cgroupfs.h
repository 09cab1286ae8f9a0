// A stand-in for the control-group file system: a directory made a fake
// hierarchy behaves where the run's code can tell as the kernel's does. A
// group made in it gets the hierarchy's control files, empty; a group is
// removed together with them, unless its "cgroup.procs" lists a process or it
// holds a group (the kernel then refuses with EBUSY). To do so the mkdir and
// rmdir of fake_cgroupfs_test.cc take the C library's place in the runtime's
// test program; directories outside fake hierarchies are left to the C
// library's alone.
#pragma once

#include <string>
#include <vector>

namespace testutil {

// Makes `dir` (with its parents) a fake hierarchy whose groups get `files`
// besides "cgroup.procs", which the hierarchy itself has too.
void MakeFakeHierarchy(const std::string& dir, const std::vector<std::string>& files);

}  // namespace testutil
