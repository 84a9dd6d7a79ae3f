#pragma once

#include <cstdint>
#include <vector>

#include "load/Population.h"

namespace bench::load {

/// The figures of one throughput scenario.
struct FlowResult {
  double seconds = 0;           ///< measured window
  std::uint64_t delivered = 0;  ///< frames that arrived within it
  double framesPerSecond = 0;
  std::uint64_t p50Ns = 0, p99Ns = 0, p999Ns = 0, maxNs = 0;
  std::uint64_t undelivered = 0;  ///< still missing after the drain
  std::uint64_t bounced = 0;      ///< answered "not connected" (status 14, or the other page's absence)
  double clientCpu = 0;           ///< CPU seconds per second of the window, this tool
  double serverCpu = -1;          ///< the same for --server-pid; -1 when unknown
};

/// Every voice page keeps K frames in flight to its mobile page.
FlowResult RunRelay(Setup& setup, Population& population);
/// The proxy keeps K frames in flight to every player's voice page.
FlowResult RunFanout(Setup& setup, Population& population);

/// The figures of the disconnect scenario: time from a page's close to the proxy's notice.
struct DisconnectResult {
  std::vector<double> millis;  ///< one per sample that got its notice
  std::uint32_t timeouts = 0;
};

/// Closes a few of the first `connected` voice pages, spread over them, one at a time.
DisconnectResult RunDisconnect(Setup& setup, Population& population, std::uint32_t connected);

}  // namespace bench::load
