/*
 * Turns configured numbers into the settings the HTTP and WebSocket layers take, and ties each
 * connection's limit events to its listener's counters and log. The results keep references to the
 * logger and the stats, so both must outlive every connection and server that uses them.
 */
#include "servers/limits.h"

#include <string>


namespace servers {

namespace {

metrics::Counter& closesOf(ListenerStats& stats, ws::LimitKind kind) {
  switch (kind) {
    case ws::LimitKind::QueueFull: return stats.closedQueueFull;
    case ws::LimitKind::Stalled: return stats.closedStalled;
    case ws::LimitKind::RateExceeded: return stats.closedRate;
    case ws::LimitKind::OverShare: return stats.closedOverShare;
    case ws::LimitKind::TokenCap: return stats.closedTokenCap;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is left without a counter.
  return stats.closedQueueFull;
}

}  // namespace

ws::Limits ConnectionLimits(const ListenerBounds& bounds, std::chrono::milliseconds writeStall,
                            const logger::Logger& log, ListenerStats& stats) {
  ws::Limits limits;
  limits.MaxMessageBytes = static_cast<std::size_t>(bounds.MaxMessageBytes);
  limits.MaxQueueBytes = static_cast<std::size_t>(bounds.MaxQueueBytes);
  limits.MaxFramesPerSecond = bounds.MaxFramesPerSecond;
  limits.MaxBytesPerSecond = bounds.MaxBytesPerSecond;
  limits.WriteStall = writeStall;
  // The peer's address and the reason only: never a query value, a cookie or a frame.
  limits.OnLimit = [&log, &stats](const std::string& peer, ws::LimitKind kind, const std::string& reason) {
    // Counted first, so the metric rises whether or not the log's level lets the warning through.
    closesOf(stats, kind).Add();
    log.Warning("connection closed:", peer, reason);
  };
  limits.FramesSent = &stats.framesSent;
  limits.WriteErrors = &stats.writeErrors;
  return limits;
}

http::ServerSettings HttpSettings(const ListenerTimes& times, const logger::Logger& log) {
  http::ServerSettings settings;
  settings.RequestHead = times.RequestHead;
  settings.KeepAliveIdle = times.KeepAliveIdle;
  settings.Warn = [&log](std::string_view text) { log.Warning(text); };
  return settings;
}

}  // namespace servers
