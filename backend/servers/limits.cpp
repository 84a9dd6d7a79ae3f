#include "servers/limits.h"

#include <string>

#include "modules/configs/serverConfig/serverConfig.h"

namespace servers {

ws::Limits ConnectionLimits(std::int64_t maxMessageBytes, std::int64_t maxQueueBytes, const logger::Logger& log,
                            ListenerStats& stats) {
  ws::Limits limits;
  limits.MaxMessageBytes = static_cast<std::size_t>(maxMessageBytes);
  limits.MaxQueueBytes = static_cast<std::size_t>(maxQueueBytes);
  limits.WriteStall = serverConfig::Millis(serverConfig::Cfg.Timeouts.WriteStall);
  // The peer's address and the reason only: never a query value, a cookie or a frame.
  limits.OnLimit = [&log, &stats](const std::string& peer, ws::LimitKind kind, const std::string& reason) {
    (kind == ws::LimitKind::QueueFull ? stats.closedQueueFull : stats.closedStalled).Add();
    log.Warning("connection closed:", peer, reason);
  };
  limits.FramesSent = &stats.framesSent;
  limits.WriteErrors = &stats.writeErrors;
  return limits;
}

http::ServerSettings HttpSettings(const logger::Logger& log) {
  http::ServerSettings settings;
  settings.RequestHead = serverConfig::Millis(serverConfig::Cfg.Timeouts.RequestHead);
  settings.KeepAliveIdle = serverConfig::Millis(serverConfig::Cfg.Timeouts.KeepAliveIdle);
  settings.Warn = [&log](std::string_view text) { log.Warning(text); };
  return settings;
}

}  // namespace servers
