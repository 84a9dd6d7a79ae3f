#include "modules/util/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using util::hostShape;
using util::LogShape;
using util::nameShape;

TEST(RedactForLog, KeepsTheSecretAndWhatFollowsAnOddCharacterOutOfTheLine) {
  const std::string key = "ak-3f9c1e";
  const std::string sixtyFour(64, 'n');
  struct Case {
    std::string value;
    std::string_view secret;
    LogShape shape;
    std::string expected;
  } cases[] = {
      // Names as game servers send them pass unchanged.
      {"lobby-1", key, nameShape, "lobby-1"},
      {"proxy_1.eu-West", key, nameShape, "proxy_1.eu-West"},
      {"", key, nameShape, ""},  // a missing s is logged empty
      {sixtyFour, key, nameShape, sixtyFour},
      // The two malformed queries of a game server that put its key into s.
      {"lobby-1;ak=" + key, key, nameShape, "lobby-1[redacted]"},
      {"lobby-1&ak=" + key, key, nameShape, "lobby-1[redacted]"},
      // The key alone, or inside an otherwise well-formed name, is cut out wherever it stands.
      {key, key, nameShape, "[redacted]"},
      {"x" + key + "y" + key, key, nameShape, "x[redacted]y[redacted]"},
      {key + ";" + key, key, nameShape, "[redacted]"},
      // An odd character ends what is kept, wherever the key is.
      {"lobby 1", key, nameShape, "lobby[redacted]"},
      {";" + key, key, nameShape, "[redacted]"},
      {"a\nlevel=error", key, nameShape, "a[redacted]"},
      {"caf\xc3\xa9", key, nameShape, "caf[redacted]"},
      {"survival-%C3%A9", key, nameShape, "survival-[redacted]"},
      {"[redacted]", key, nameShape, "[redacted]"},
      // Past 64 characters the rest goes, so a key longer than what is left is never half shown.
      {sixtyFour + "x", key, nameShape, sixtyFour + "[redacted]"},
      {sixtyFour + key, key, nameShape, sixtyFour + "[redacted]"},
      {std::string(60, 'n') + key + "tail", key, nameShape, std::string(60, 'n') + "[redacted]tail"},
      // No configured key: only the shape applies.
      {"lobby-1;ak=", "", nameShape, "lobby-1[redacted]"},
      {"lobby-1", "", nameShape, "lobby-1"},
      // Host names keep their port and brackets, not the key.
      {"127.0.0.1:8080", key, hostShape, "127.0.0.1:8080"},
      {"[::1]:8080", key, hostShape, "[::1]:8080"},
      {"relay.example.test/" + key, key, hostShape, "relay.example.test[redacted]"},
      {key + ".example.test", key, hostShape, "[redacted].example.test"},
      {"127.0.0.1:8080", key, nameShape, "127.0.0.1[redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("value \"" + c.value + "\"");
    const std::string out = util::RedactForLog(c.value, c.secret, c.shape);
    EXPECT_EQ(out, c.expected);
    if (!c.secret.empty()) {
      EXPECT_EQ(out.find(c.secret), std::string::npos);
    }
  }
}

}  // namespace
