/*
 * Counts the processors the affinity mask allows, else those online, and never fewer than one.
 */
#include "internal/util/cores.h"

#include <sched.h>
#include <unistd.h>

namespace util {

int UsableCores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace util
