/*
 * Voice counterpart of the mobile login: the same shared swap with its own page, parameter and
 * logger.
 */
#include "routers/api/v1/voice/voice.h"

#include "routers/api/v1/login/login.h"

namespace api::v1::voice {

boost::asio::awaitable<void> GetVoiceWebToken(http::Context& ctx) {
  co_await login::SwapWebCode(ctx, mongo::Page::Voice, "voiceWebCode", logger::WebVoice);
}

}  // namespace api::v1::voice
