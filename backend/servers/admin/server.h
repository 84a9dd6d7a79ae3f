#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "servers/limits.h"

namespace servers::admin {

/// The operators' listener on host (servers.admin.host), when set: GET /healthz (the process answers),
/// GET /readyz (both listeners up and the store answered a ping within 1 s: 200, else 503 and
/// the reason), GET /metrics (the Prometheus text format). Starts it in a task of its own and
/// returns at once; does nothing when no address is configured.
void RunServer(const std::string& host, const ListenerTimes& times);

}  // namespace servers::admin
