#pragma once

// Private to the link: the engine client's TLS and credential options, and what a connect that
// the engine or the TLS handshake refused means for the operator.

#include <nats/nats.h>

#include <chrono>
#include <string>

#include "modules/cluster/linkSecurity.h"
#include "platform/errors/Error.h"

namespace cluster::detail {

/// Sets what security asks for on opts: TLS (then every connection is TLS, and one to a server
/// that offers none is refused), its CA, certificate and key files and the expected name, and
/// the credentials. An error names the key whose file the client would not load.
///
/// Over TLS the client finishes each write to the engine where it starts it: on the link's
/// thread, holding its connection lock, waiting for the socket when it is full (only a plain
/// socket's write returns early to the event loop). A write that cannot finish within
/// writeDeadline drops the link instead, so that an engine that stops reading holds the link
/// thread, and any thread that publishes meanwhile, that long at most, and the node fences as
/// it would for a link that failed its pings.
errors::Error SetSecurityOptions(natsOptions* opts, const LinkSecurity& security,
                                 std::chrono::milliseconds writeDeadline);

/// The error for a first connect that failed with status s (the client's last error of this
/// thread is read here): when the engine refused the node's credentials or certificate, or
/// the TLS handshake refused the engine's, a line that names the key to look at.
errors::Error ConnectFailure(natsStatus s, const LinkSecurity& security, const std::string& url);

/// ConnectFailure's reading of status s and its detail (the status's text with the client's
/// last error, as "IO Error ((comsock.c:536): SSL_write error: (null))").
errors::Error ExplainConnectFailure(natsStatus s, const std::string& detail, const LinkSecurity& security,
                                    const std::string& url);

}  // namespace cluster::detail
