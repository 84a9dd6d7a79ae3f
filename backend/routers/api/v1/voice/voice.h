#pragma once

#include <boost/asio/awaitable.hpp>

namespace http {
class Context;
}

namespace api::v1::voice {

/// GET /v1/voice/:voiceWebCode — the voice page's login.
boost::asio::awaitable<void> GetVoiceWebToken(http::Context& ctx);

}  // namespace api::v1::voice
