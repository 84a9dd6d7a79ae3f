/*
 * Checks the two steps of an origin allowlist: a configured text is parsed into a list, and a
 * request's origin is then looked up in such a list.
 */
#include "platform/cors/cors.h"

#include <gtest/gtest.h>

namespace {

using Origins = std::vector<std::string>;

TEST(ParseOrigins, RemovesEveryBlankBeforeSplitting) {
  struct Case {
    const char* text;
    Origins want;
  } cases[] = {
      {"https://a.example, https://b.example", {"https://a.example", "https://b.example"}},
      {"https://a.example,https://b.example", {"https://a.example", "https://b.example"}},
      {" https://a .example ,  https://b.example ", {"https://a.example", "https://b.example"}},
      {"https://only.example", {"https://only.example"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cors::ParseOrigins(c.text), c.want) << c.text;
}

// Nothing is normalized before the comparison: a trailing slash, a capital letter or the default
// port 443 is enough to miss. A miss is answered with an empty string, as is an empty origin.
TEST(AllowedOrigin, MatchesByteForByteOnly) {
  const Origins allowed{"https://voice.example", "https://mobile.example"};
  struct Case {
    const char* origin;
    const char* want;
  } cases[] = {
      {"https://mobile.example", "https://mobile.example"},
      {"https://voice.example/", ""},
      {"https://Voice.example", ""},
      {"https://voice.example:443", ""},
      {"http://voice.example", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cors::AllowedOrigin(allowed, c.origin), c.want) << c.origin;
}

}  // namespace
