// The frame path for a page's command to the backend itself (destination 1), called by the web
// router (web.cpp): the answers are made here, and the router sends them back through the
// sender's record (WebClient.cpp).

#include "serverCommunication/webCommands.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "modules/configs/orvSettingsConfig/orvSettingsConfig.h"
#include "modules/logger/logger.h"
#include "modules/mongo/mongo.h"
#include "modules/util/util.h"
#include "serverCommunication/protocolValues.h"

namespace serverCommunication {

namespace {
constexpr auto helloDelay = std::chrono::seconds(10);

orvSettingsConfig::VoiceWebCode mobileCodes;  // set once by StartWebCommands, read-only afterwards
}  // namespace

void StartWebCommands(const orvSettingsConfig::VoiceWebCode& codes) { mobileCodes = codes; }

std::string mobileCommandHandler(std::int64_t cmdNumber) {
  if (cmdNumber == cmdMobileFromVoice) return "from voice";
  logger::WebMobile.Info("case default", cmdNumber);
  return "mdefault";
}

errors::Result<std::string> generateMobileWebCode() {
  // The settings come from the loader, which refuses a negative length, so the cast is safe.
  return util::genRandom(mobileCodes.Letters, static_cast<std::size_t>(mobileCodes.Length));
}

namespace {

/// Makes and stores a new mobile web code. Answers the empty code when none could be made or
/// stored, so that the page is never handed a code that admits nothing.
boost::asio::awaitable<std::string> makeMobileWebCode(const std::string& uuid) {
  logger::WebMobile.Info("case 36006", uuid);
  auto [code, err] = generateMobileWebCode();
  if (err) {
    logger::WebVoice.Warning("gen mobileWebCode", err);
    co_return "";
  }
  if (auto updErr = co_await mongo::SetMobileWebCode(uuid, code)) {
    logger::WebVoice.Info("updRes", updErr);
    co_return "";
  }
  co_return code;
}

}  // namespace

bool voiceCommandWaits(std::int64_t cmdNumber) {
  return cmdNumber == cmdVoiceHello || cmdNumber == cmdGenerateMobileWebCode;
}

std::string voiceCommandAnswer(std::int64_t cmdNumber) {
  logger::WebVoice.Info("case default", cmdNumber);
  return "vdefault";
}

boost::asio::awaitable<std::string> voiceCommandHandler(std::int64_t cmdNumber, std::string uuid) {
  // An if-chain rather than a switch: GCC 12 mishandles co_await beside locals of case blocks.
  if (cmdNumber == cmdVoiceHello) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, helloDelay);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return "hello my friend";
  }
  if (cmdNumber == cmdGenerateMobileWebCode) co_return co_await makeMobileWebCode(uuid);
  co_return voiceCommandAnswer(cmdNumber);
}

}  // namespace serverCommunication
