#pragma once

#include <optional>

namespace bench::load {

/// VmRSS of process `pid` in KiB, from /proc/<pid>/status.
std::optional<long> ResidentKiB(int pid);
/// User plus system CPU seconds of process `pid` (0: this process), from /proc/<pid>/stat.
std::optional<double> CpuSeconds(int pid);
/// The CPU seconds spent on the CPUs this process may run on, by anyone: their busy time
/// (and the time the hypervisor took from them), from /proc/stat.
std::optional<double> BusySecondsOfOwnCpus();
/// Whether process `pid` may run on any CPU that this process may run on (their affinities,
/// as taskset sets them, meet); false when it cannot be read.
bool SharesOwnCpus(int pid);
/// Raises this process's open-files soft limit to its hard limit.
void RaiseOpenFilesLimit();

}  // namespace bench::load
