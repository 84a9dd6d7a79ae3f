#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/metrics/metrics.h"

namespace servers {

/// What one listener's connections do, as the metrics show it.
struct ListenerStats {
  std::atomic<std::int64_t> open{0};  ///< connections whose reader runs
  metrics::Counter framesReceived;    ///< binary messages read
  metrics::Counter framesSent;        ///< frames queued for writing
  metrics::Counter writeErrors;       ///< writes refused or failed
  metrics::Counter closedQueueFull;   ///< closed for an outgoing queue past its bound
  metrics::Counter closedStalled;     ///< closed for a write that made no progress
  metrics::Counter closedRate;        ///< closed with 1008 for sending more than its rate limits
  metrics::Counter closedOverShare;   ///< closed with 1008 for frames that would fill another peer's queue
  metrics::Counter closedTokenCap;    ///< closed with 1008 as the oldest of too many with one session token
};

ListenerStats& WebStats();
ListenerStats& MinecraftStats();

/// Page frames the web hub decoded, by the page that sent them.
struct PageFrameStats {
  metrics::Counter voice, mobile, unattached, tooShort;
};
PageFrameStats& PageFrames();

/// How long each disconnection's sweep held the registry.
metrics::Histogram& SweepSeconds();

/// Appends the servers' metrics in the Prometheus text format (the registry's page counts included).
void WriteMetrics(std::string& out);

}  // namespace servers
