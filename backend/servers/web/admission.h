#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "modules/configs/serverConfig/serverConfig.h"
#include "platform/http/webSocket.h"

namespace http {
class Context;
}  // namespace http

namespace servers::web {

/// Builds the admission's throttle and connection caps from servers.web. Called once, at start,
/// before the listener takes a connection (the hub's JoinToken and LeaveToken use them too); a
/// second call throws std::logic_error, as does any use before it.
void StartAdmission(const serverConfig::WebServer& settings);

/// Admission of a page connection by its cookie "token", for every path that begins with "/ws".
/// Before any look-up, a client address (the login's rule, trusted proxies included) past
/// servers.web.max_connections_per_address open connections, or past its
/// servers.web.max_admission_failures_per_minute unknown cookies, is answered 429; the look-up's
/// failure is reserved first, so guesses raced at once look up no more than the limit.
boost::asio::awaitable<void> admitWebSocket(http::Context& ctx);

/// Notes a page connection as its token's newest (the web hub, at register), and closes with 1008
/// the token's oldest connections past servers.web.max_connections_per_token.
void JoinToken(const std::string& tokenDigest, const ws::ConnPtr& conn);

/// Forgets a page connection that has ended (the web hub, at unregister).
void LeaveToken(const ws::Connection* conn);

/// Appends the admissions' metrics in the Prometheus text format.
void WriteAdmissionMetrics(std::string& out);

}  // namespace servers::web
