#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace api::v1::login {

/// The address a login counts against. It is the TCP peer's, unless the peer is one of the
/// trusted proxies: then it is the entry of X-Forwarded-For (every such header, in order, as one
/// comma-separated list) that the nearest trusted proxy added, found by walking the entries from
/// the right past those that are trusted proxies themselves. Entries to the left of it were
/// written by the client and prove nothing. When no such entry is left, or it is not an IPv4
/// address, the peer's address is used; an untrusted peer's X-Forwarded-For is ignored.
std::string ClientAddress(std::string_view peer, const std::vector<std::string>& forwardedFor,
                          const std::vector<std::string>& trustedProxies);

}  // namespace api::v1::login
