#pragma once

#include <sched.h>

namespace bench {

/// The CPUs this process may run on (its affinity, as taskset sets it), at least one.
inline unsigned UsableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

}  // namespace bench
