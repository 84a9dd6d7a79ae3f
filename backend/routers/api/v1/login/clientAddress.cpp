/*
 * Resolves which address a login counts against by comparing address text exactly, so a proxy is
 * recognised only when written just as in the trusted list.
 */
#include "routers/api/v1/login/clientAddress.h"

#include <algorithm>

#include "modules/util/addresses.h"

namespace api::v1::login {

namespace {

bool isTrusted(std::string_view address, const std::vector<std::string>& trusted) {
  return std::find(trusted.begin(), trusted.end(), address) != trusted.end();
}

}  // namespace

std::string ClientAddress(std::string_view peer, const std::vector<std::string>& forwardedFor,
                          const std::vector<std::string>& trustedProxies) {
  if (!isTrusted(peer, trustedProxies)) return std::string(peer);
  // Last header first, and the last entry first within each, walks the joined list from right to
  // left.
  for (auto header = forwardedFor.rbegin(); header != forwardedFor.rend(); ++header) {
    const std::vector<std::string> entries = util::SplitList(*header);  // empty list elements count for nothing
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
      if (isTrusted(*entry, trustedProxies)) continue;
      // The first entry that is not a trusted proxy decides, even when it is not IPv4; the walk
      // never goes on to entries further left.
      return util::IsIPv4(*entry) ? *entry : std::string(peer);
    }
  }
  return std::string(peer);
}

}  // namespace api::v1::login
