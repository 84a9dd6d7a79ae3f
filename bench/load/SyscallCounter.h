#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench::load {

/// System calls of one process over a window, by kind. Reads, writes and their vector
/// forms count as sends and receives only on sockets; on other descriptors (the log,
/// the event and timer descriptors of the I/O loops) they count as otherReadWrites.
struct SyscallCounts {
  std::uint64_t sends = 0;     ///< sendmsg, sendto, write, writev on sockets
  std::uint64_t receives = 0;  ///< recvmsg, recvfrom, read, readv on sockets
  std::uint64_t futex = 0;
  std::uint64_t epoll = 0;     ///< epoll_wait, epoll_pwait, epoll_ctl
  std::uint64_t otherReadWrites = 0;
  std::uint64_t all = 0;       ///< every system call
};

/// The perf events that count SyscallCounts, in the order that ParsePerfCounts reads them.
struct PerfEvent {
  std::string name;    ///< the tracepoint
  std::string filter;  ///< its filter, "" for none
  std::uint64_t SyscallCounts::*kind;
};

/// The events for a process whose descriptors other than sockets are `nonSockets`.
std::vector<PerfEvent> SyscallEvents(std::vector<int> nonSockets);

/// A tracepoint filter matching descriptors outside (or, with `inside`, within) `fds`,
/// as ranges; "" when `fds` is empty and `inside` is false (everything matches).
std::string DescriptorFilter(std::vector<int> fds, bool inside);

/// Reads what `perf stat -x,` wrote for `events`; nullopt when a count is missing or was
/// not counted.
std::optional<SyscallCounts> ParsePerfCounts(std::string_view output, const std::vector<PerfEvent>& events);

/// Counts the system calls of every thread of a process (threads it starts later too)
/// with `perf stat`, started with its events disabled, so that the window is opened and
/// closed on command (each acknowledged by perf) rather than by perf's start-up.
class SyscallCounter {
 public:
  /// Starts perf on `pid`; `perf` is the program to run. Failures show in Error().
  SyscallCounter(std::string perf, int pid);
  ~SyscallCounter();
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;

  /// Opens the window; returns once perf counts (false on failure).
  bool Enable();
  /// Closes the window; returns once perf has stopped counting.
  bool Disable();
  /// Stops perf and reads its counts; nullopt on any failure of the way there.
  std::optional<SyscallCounts> Finish();

  /// What went wrong, "" when nothing did.
  const std::string& Error() const { return error_; }

 private:
  bool command(const char* text);
  void stop();
  bool fail(std::string why);

  std::string dir_;
  std::vector<PerfEvent> events_;
  pid_t perf_ = -1;
  int control_ = -1;
  int ack_ = -1;
  std::string error_;
};

}  // namespace bench::load
