#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace http {

/// How long an App's plain HTTP connections may take, and where it reports trouble that no
/// peer sees. WebSocket connections have their own bounds (ws::Limits).
struct ServerSettings {
  std::chrono::milliseconds RequestHead{30000};    ///< a request must arrive whole within it
  std::chrono::milliseconds KeepAliveIdle{60000};  ///< an idle keep-alive connection closes after it
  std::function<void(std::string_view)> Warn;      ///< e.g. accept failing for want of descriptors
};

}  // namespace http
