#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/Context.h"

namespace cors {

/// The allowed origins from one comma-separated text; every blank is removed before splitting.
std::vector<std::string> ParseOrigins(std::string_view text);

/// The entry equal to origin byte for byte, or "" when none is (nothing is normalised).
std::string AllowedOrigin(const std::vector<std::string>& allowed, std::string_view origin);

/// The cross-origin policy, credentials allowed, for every method and path: a preflight (OPTIONS)
/// is answered 204 at once; every other request gets its headers and passes on, listed or not.
http::Handler Middleware(std::vector<std::string> allowedOrigins);

}  // namespace cors
