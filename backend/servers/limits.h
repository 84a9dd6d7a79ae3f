#pragma once

#include <cstdint>

#include "modules/logger/logger.h"
#include "platform/http/ServerSettings.h"
#include "platform/http/webSocket.h"
#include "servers/serverMetrics.h"

namespace servers {

/// A listener's WebSocket bounds from config.yaml; a connection closed by one is logged on log,
/// and its connections' writes and closes are counted in stats.
struct ListenerBounds {
  std::int64_t maxMessageBytes, maxQueueBytes;
  double maxFramesPerSecond, maxBytesPerSecond;  ///< 0: no limit
};
ws::Limits ConnectionLimits(const ListenerBounds& bounds, const logger::Logger& log, ListenerStats& stats);

/// A listener's plain HTTP time limits from config.yaml; its warnings go to log.
http::ServerSettings HttpSettings(const logger::Logger& log);

}  // namespace servers
