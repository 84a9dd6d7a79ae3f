#include "servers/web/pagePlacement.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

#include "FakeConnection.h"
#include "modules/cache/cache.h"
#include "modules/util/util.h"

namespace {

const std::string uuid = "0123456789abcdef0123456789abcdef";
const std::string voiceToken = "voice-token", mobileToken = "mobile-token";

// A page goes beside its player's other page, whichever it is, and only beside that one: not
// beside an earlier connection of its own page (which it is about to take over), nor anywhere
// when the other page is not connected here.
TEST(BesideOtherPage, NamesTheOtherPagesContextOnly) {
  boost::asio::io_context voiceIo, mobileIo;
  const structs::WebClientDb player{uuid, util::DigestSecret(voiceToken), util::DigestSecret(mobileToken)};
  const struct {
    const char* what;
    bool voiceHere, mobileHere;
    const std::string& token;
    boost::asio::io_context* expected;
  } cases[] = {
      {"voice page, mobile here", false, true, voiceToken, &mobileIo},
      {"mobile page, voice here", true, false, mobileToken, &voiceIo},
      {"voice page, both here", true, true, voiceToken, &mobileIo},
      {"voice page, its own earlier connection alone here", true, false, voiceToken, nullptr},
      {"mobile page, no page here", false, false, mobileToken, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cache::Registries().Clear();
    auto voice = std::make_shared<FakeConnection>();
    auto mobile = std::make_shared<FakeConnection>();
    voice->Place(voiceIo);
    mobile->Place(mobileIo);
    if (c.voiceHere) cache::Registries().Attach(uuid, voice, cache::Page::Voice);
    if (c.mobileHere) cache::Registries().Attach(uuid, mobile, cache::Page::Mobile);
    EXPECT_EQ(servers::web::BesideOtherPage(c.token, player), c.expected);
  }
  cache::Registries().Clear();
}

}  // namespace
