#pragma once

#include <chrono>
#include <cstdint>

#include "modules/logger/logger.h"
#include "platform/http/ServerSettings.h"
#include "platform/http/webSocket.h"
#include "servers/serverMetrics.h"

namespace servers {

/// The time bounds every listener shares (timeouts: in config.yaml).
struct ListenerTimes {
  std::chrono::milliseconds WriteStall;     ///< a connection's oldest write making no progress
  std::chrono::milliseconds RequestHead;    ///< a plain HTTP request arriving whole
  std::chrono::milliseconds KeepAliveIdle;  ///< an idle keep-alive HTTP connection
};

/// A listener's WebSocket bounds from config.yaml.
struct ListenerBounds {
  std::int64_t MaxMessageBytes, MaxQueueBytes;
  double MaxFramesPerSecond, MaxBytesPerSecond;  ///< 0: no limit
};

/// The bounds of a listener's connections, each write bounded by writeStall; a connection closed
/// by one is logged on log, and its connections' writes and closes are counted in stats.
ws::Limits ConnectionLimits(const ListenerBounds& bounds, std::chrono::milliseconds writeStall,
                            const logger::Logger& log, ListenerStats& stats);

/// A listener's plain HTTP time limits, from times; its warnings go to log.
http::ServerSettings HttpSettings(const ListenerTimes& times, const logger::Logger& log);

}  // namespace servers
