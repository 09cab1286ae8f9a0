// How many processors this process may run on.
#pragma once

namespace util {

// The processors of the process's affinity mask (what "xz -T0" and "nproc"
// count), else those online; at least one.
int UsableCores();

}  // namespace util
