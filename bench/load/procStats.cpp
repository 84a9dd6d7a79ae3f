#include "load/procStats.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace bench::load {

namespace {

std::string procPath(int pid, const char* file) {
  return "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/" + file;
}

}  // namespace

std::optional<long> ResidentKiB(int pid) {
  std::ifstream in(procPath(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the blanks and stops at the unit: "VmRSS:   5124 kB" gives 5124.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  // Also reached when the process has gone: the file does not open, so the loop body never runs.
  return std::nullopt;
}

std::optional<double> CpuSeconds(int pid) {
  std::ifstream in(procPath(pid, "stat"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; the fields after its closing parenthesis are fixed.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the blank after it, so the first token is field 3.
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i <= 13; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  // Both counts are in clock ticks: 250 ticks at 100 per second make 2.5 seconds.
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<double> BusySecondsOfOwnCpus() {
  cpu_set_t own;
  CPU_ZERO(&own);
  if (sched_getaffinity(0, sizeof own, &own) != 0) return std::nullopt;
  std::ifstream in("/proc/stat");
  std::string line;
  unsigned long long ticks = 0;
  bool any = false;
  while (std::getline(in, line)) {
    // "cpuN user nice system idle iowait irq softirq steal ..."; the first line (all CPUs) has no number.
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    if (!(fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal)) continue;
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &own)) continue;
    // Idle and iowait stay out because the CPU did no work in them. Guest time needs no adding, as
    // the kernel already counts it in user and nice.
    ticks += user + nice + system + irq + softirq + steal;
    any = true;
  }
  if (!any) return std::nullopt;
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool SharesOwnCpus(int pid) {
  cpu_set_t own, theirs, both;
  CPU_ZERO(&own);
  CPU_ZERO(&theirs);
  if (sched_getaffinity(0, sizeof own, &own) != 0 || sched_getaffinity(pid, sizeof theirs, &theirs) != 0) return false;
  CPU_AND(&both, &own, &theirs);
  return CPU_COUNT(&both) > 0;
}

void RaiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace bench::load
