#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "load/population.h"
#include "load/SyscallCounter.h"

namespace bench::load {

/// The figures of one throughput scenario.
struct FlowResult {
  double seconds = 0;           ///< measured window
  std::uint64_t delivered = 0;  ///< frames that arrived within it
  double framesPerSecond = 0;
  std::uint64_t p50Ns = 0, p99Ns = 0, p999Ns = 0, maxNs = 0;
  std::uint64_t undelivered = 0;  ///< still missing after the drain
  double offeredPerSecond = 0;    ///< a paced flow's frames a second due; 0 = closed loop
  std::uint64_t skipped = 0;      ///< a paced flow's frames due in the window but not sent: their page had K out
  std::uint64_t bounced = 0;      ///< answered "not connected" (status 14, or the other page's absence)
  double clientCpu = 0;           ///< CPU seconds per second of the window, this tool
  double serverCpu = -1;          ///< the same for --server-pid; -1 when unknown
  double serverMicrosPerFrame = -1;  ///< --server-pid's CPU time per frame delivered in the window
  // With two nodes (--web2) serverCpu and serverMicrosPerFrame are both nodes' together.
  std::uint64_t crossing = 0;  ///< of the frames delivered, those that crossed between the nodes
  double nodeCpu[2] = {-1, -1};  ///< each node's CPU seconds per second of the window; -1 when unknown
  double engineCpu = -1;         ///< the same for --engine-pid
  double engineMicrosPerCrossingFrame = -1;  ///< --engine-pid's CPU time per crossing frame delivered
  /// CPU seconds per second that other processes took from this tool's CPUs (the set's,
  /// under taskset) in the window; -1 when unknown. More than a little means a busy machine.
  double otherCpu = -1;
  /// --server-pid's system calls in the window (--syscalls); nullopt when not counted.
  std::optional<SyscallCounts> serverSyscalls;
};

/// Every voice page keeps K frames in flight to its mobile page; with --rate, each sends
/// on a schedule instead, at most K in flight, latency counted from each frame's due time.
FlowResult RunRelay(Setup& setup, Population& population);
/// The proxy keeps K frames in flight to every player's voice page.
FlowResult RunFanout(Setup& setup, Population& population);

/// The figures of the stuck scenario: the relay among the healthy pairs while the stuck
/// pairs' mobile pages send to voice pages that never read.
struct StuckResult {
  FlowResult healthy;
  std::uint32_t stuck = 0;  ///< stuck pairs
  /// Stuck pairs that the server cut by the end of the measured window: it closed the
  /// stuck page, or the flooding mobile page with a close frame (or both).
  std::uint32_t cut = 0;
  std::uint32_t voiceClosed = 0;   ///< of the stuck pages, those the server reported gone to their mobile page
  std::uint32_t mobileClosed = 0;  ///< of the flooding mobile pages, those the server closed with a close frame
  std::uint64_t stuckSent = 0;       ///< frames the stuck pairs' mobile pages wrote
  std::uint64_t stuckDropped = 0;    ///< frames they could not even write (their backlog was full)
  long rssBeforeKiB = -1, rssPeakKiB = -1, rssAfterKiB = -1;  ///< the server's VmRSS; -1 when unknown
};

/// Healthy pairs relay as in RunRelay; each stuck pair's mobile page sends --stuck-rate
/// frames a second to its voice page, open loop, until the measured window ends.
StuckResult RunStuck(Setup& setup, Population& population);

/// The figures of the disconnect scenario: time from a page's close to the proxy's notice.
struct DisconnectResult {
  std::vector<double> millis;  ///< one per sample that got its notice
  std::uint32_t timeouts = 0;
};

/// Closes a few of the first `connected` voice pages, spread over them, one at a time; with
/// two nodes, pages of the second node only (the proxy is on the first).
DisconnectResult RunDisconnect(Setup& setup, Population& population, std::uint32_t connected);

}  // namespace bench::load
