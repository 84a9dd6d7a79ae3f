/*
 * Runs the path helpers over tables of literal cases, with no server, thread or socket involved.
 * Each test walks its own table and adds the row's inputs to the failure text, so a broken row can
 * be told from its neighbours. The checks are EXPECT rather than ASSERT, so one bad row does not
 * hide the rows after it.
 */
#include "platform/http/pathMatch.h"

#include <gtest/gtest.h>

#include <optional>

namespace http {
namespace {

// Empty input and "/" both give "/", and only one slash goes: "/ws//" keeps its inner one and
// becomes "/ws/".
TEST(PathMatch, NormalisePathLowersAndDropsOneTrailingSlash) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/WS", "/ws"}, {"/ws/", "/ws"}, {"/ws//", "/ws/"}, {"/", "/"}, {"", "/"}, {"/V1/Voice/AbC", "/v1/voice/abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalisePath(c.in), c.want) << c.in;
}

// A missing leading slash is added ("v1" + "/x" gives "/v1/x"), and joining "/" leaves no slash at
// the end.
TEST(PathMatch, JoinPathPutsOneSlashBetweenParts) {
  struct Case {
    const char* prefix;
    const char* path;
    const char* want;
  } cases[] = {
      {"/v1", "/voice", "/v1/voice"}, {"/v1/", "/voice", "/v1/voice"}, {"/v1", "voice", "/v1/voice"},
      {"", "/x", "/x"},               {"/v1", "", "/v1"},              {"/v1", "/", "/v1"},
      {"v1", "/x", "/v1/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.prefix, c.path), c.want) << c.prefix << " + " << c.path;
}

TEST(PathMatch, MatchPatternTable) {
  struct Case {
    const char* pattern;
    const char* path;
    std::optional<Params> want;  // nullopt: no match
  } cases[] = {
      {"/ws", "/ws", Params{}},
      {"/ws", "/WS/", Params{}},
      {"/ws", "/ws//", std::nullopt},
      {"/ws", "/wsx", std::nullopt},
      {"/ws", "/ws/a", std::nullopt},
      {"/", "/", Params{}},
      {"/", "/x", std::nullopt},
      {"/v1/voice/:voiceWebCode", "/v1/voice/AbC", Params{{"voiceWebCode", "AbC"}}},
      {"/v1/voice/:voiceWebCode", "/V1/VOICE/AbC/", Params{{"voiceWebCode", "AbC"}}},
      {"/v1/voice/:voiceWebCode", "/v1/voice/", std::nullopt},
      {"/v1/voice/:voiceWebCode", "/v1/voice/a/b", std::nullopt},
      {"/p/:id/x", "/p/A%2Fb/x", Params{{"id", "A%2Fb"}}},
      {"/p/:id/x", "/p//x", std::nullopt},
      {"/m/:accessKey/:serverName", "/m/k%20ey/Proxy-1", Params{{"accessKey", "k%20ey"}, {"serverName", "Proxy-1"}}},
  };
  for (const auto& c : cases) {
    // A match must replace what the map held: "/ws" against "/ws" wants empty Params, so a
    // surviving stale entry fails the row.
    Params got{{"stale", "value"}};
    // Literal segments compare without regard to case, but captured values keep theirs and stay
    // percent-encoded: "A%2Fb" remains one segment.
    bool matched = MatchPattern(ParsePattern(c.pattern), c.path, got);
    EXPECT_EQ(matched, c.want.has_value()) << c.pattern << " vs " << c.path;
    if (matched && c.want) {
      EXPECT_EQ(got, *c.want) << c.pattern << " vs " << c.path;
    }
  }
}

// The prefix need not end at a segment boundary, so "/ws" takes "/wsx" as well.
TEST(PathMatch, MatchPrefixIsPlainPrefixIgnoringCase) {
  struct Case {
    const char* prefix;
    const char* path;
    bool want;
  } cases[] = {
      {"/ws", "/ws", true},  {"/ws", "/wsx", true}, {"/ws", "/ws/a", true}, {"/ws", "/WS/", true},
      {"/ws", "/w", false},  {"/ws", "/x/ws", false}, {"/ws/", "/ws", true}, {"/", "/anything", true},
      {"", "/anything", true},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchPrefix(c.prefix, c.path), c.want) << c.prefix << " vs " << c.path;
}

}  // namespace
}  // namespace http
