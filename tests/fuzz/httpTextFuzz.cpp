// URL decoding, query and cookie parsing and the header-list helpers, on arbitrary text and
// on queries, cookie headers and lists put together from known parts.
//
// Input: one text, ended by a backslash and one more byte (two backslashes stand for one),
// used as a query, a Cookie header, a token list and a Vary header; then what builds the
// known parts.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzzSupport.h"
#include "platform/http/httpText.h"

namespace {

using fuzz::FlipCase;

// Only space and tab count; a carriage return or line feed at an end is kept by trimmed and makes
// a piece non-empty in countPieces.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Returns a view into the caller's bytes, so it lasts only as long as they do; a text of blanks
// alone gives an empty view.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The pieces of s between separators that hold something (other than blanks, with trimBlanks).
std::size_t countPieces(std::string_view s, char sep, bool trimBlanks) {
  std::size_t n = 0;
  // The text "a&&b" yields the pieces "a", "" and "b" and so counts 2. The last piece has no
  // separator after it, and the return must come before remove_prefix: at + 1 would wrap to 0
  // there and the loop would never end.
  for (;;) {
    const std::size_t at = s.find(sep);
    const std::string_view piece = s.substr(0, at);
    n += !(trimBlanks ? trimmed(piece) : piece).empty();
    if (at == std::string_view::npos) return n;
    s.remove_prefix(at + 1);
  }
}

/// Percent-encodes every byte but letters and digits, a blank as '+' or %20.
std::string urlEncode(FuzzedDataProvider& in, std::string_view s) {
  static constexpr char upper[] = "0123456789ABCDEF";
  static constexpr char lower[] = "0123456789abcdef";
  const char* hex = in.ConsumeBool() ? upper : lower;
  const bool blankAsPlus = in.ConsumeBool();
  std::string out;
  for (char c : s) {
    // Plain char may be signed, and a negative value would index hex out of bounds. Byte 0xE9
    // becomes %E9 or %e9.
    const auto b = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (c == ' ' && blankAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xF]);
    }
  }
  return out;
}

std::string blanks(FuzzedDataProvider& in) {
  std::string out;
  for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n) out.push_back(in.ConsumeBool() ? ' ' : '\t');
  return out;
}

// A text without the given bytes and without blanks at its ends.
std::string partWithout(FuzzedDataProvider& in, std::string_view refused) {
  // Refused bytes go before the trimming, since dropping one can bring a blank to the end: with
  // ';' refused, "a ;" becomes "a " and then "a".
  std::string s = in.ConsumeRandomLengthString(16);
  std::erase_if(s, [&](char c) { return refused.find(c) != std::string_view::npos; });
  return std::string(trimmed(s));
}

void checkOnAnyText(std::string_view text) {
  const std::string decoded = http::UrlDecode(text);
  FUZZ_CHECK(decoded.size() <= text.size());
  if (text.find_first_of("%+") == std::string_view::npos) FUZZ_CHECK(decoded == text);

  // A non-empty piece counts as a pair even without '='.
  FUZZ_CHECK(http::ParseQuery(text).size() == countPieces(text, '&', false));

  const http::Pairs cookies = http::ParseCookies(text);
  FUZZ_CHECK(cookies.size() == countPieces(text, ';', true));
  for (const auto& [name, value] : cookies) {
    // The name ends at the first '=', while a value may hold further ones.
    FUZZ_CHECK(name.find_first_of(";=") == std::string::npos);
    FUZZ_CHECK(value.find(';') == std::string::npos);
    FUZZ_CHECK(trimmed(name) == name);
    FUZZ_CHECK(trimmed(value) == value);
  }
  // The first pair must win even if its name comes again later.
  if (!cookies.empty()) FUZZ_CHECK(http::FirstValue(cookies, cookies.front().first) == cookies.front().second);
}

void checkUrlRoundTrip(FuzzedDataProvider& in, std::string_view text) {
  FUZZ_CHECK(http::UrlDecode(urlEncode(in, text)) == text);
}

void checkQueryRoundTrip(FuzzedDataProvider& in) {
  http::Pairs pairs;
  std::string query;
  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
    std::string name = in.ConsumeRandomLengthString(16);
    std::string value = in.ConsumeRandomLengthString(16);
    query += std::string(in.ConsumeIntegralInRange(0, 2), '&');  // empty pieces are skipped
    // The '=' is written even when name and value are both empty, so the piece is not empty and
    // the pair is still expected back.
    query += urlEncode(in, name) + "=" + urlEncode(in, value) + "&";
    // The moves come last because the query is built from both strings.
    pairs.emplace_back(std::move(name), std::move(value));
  }
  FUZZ_CHECK(http::ParseQuery(query) == pairs);
}

void checkCookieRoundTrip(FuzzedDataProvider& in) {
  http::Pairs pairs;
  std::string header;
  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
    std::string name = partWithout(in, ";=");
    if (name.empty()) name = "n";
    std::string value = partWithout(in, ";");
    header += blanks(in) + name + blanks(in) + "=" + blanks(in) + value + blanks(in) + ";";
    pairs.emplace_back(std::move(name), std::move(value));
  }
  const http::Pairs parsed = http::ParseCookies(header);
  // Order and repeated names must survive as well as the contents.
  FUZZ_CHECK(parsed == pairs);
  for (const auto& pair : pairs) {
    const std::string& name = pair.first;
    // The expected value comes from the pairs as built: for "a=1;a=2;" both rounds of the loop
    // expect "1".
    const auto first = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; });
    FUZZ_CHECK(http::FirstValue(parsed, name) == first->second);
    FUZZ_CHECK(http::FirstValue(parsed, name + ";").empty());  // no name holds ';'
  }
}

void checkTokenList(FuzzedDataProvider& in) {
  std::vector<std::string> tokens;
  std::string list;
  // At least one token, so that the list has a final comma for pop_back to remove; left in place,
  // that comma would add an empty element.
  for (int n = in.ConsumeIntegralInRange(1, 5); n > 0; --n) {
    // A token may come out empty, and HasToken must then find the empty element in the list.
    tokens.push_back(partWithout(in, ","));
    list += blanks(in) + tokens.back() + blanks(in) + ",";
  }
  list.pop_back();
  for (const auto& token : tokens) {
    FUZZ_CHECK(http::HasToken(list, token));
    FUZZ_CHECK(http::HasToken(list, FlipCase(token)));
    FUZZ_CHECK(!http::HasToken(list, token + ","));
  }
}

// A header field name: one or more token characters.
std::string fieldName(FuzzedDataProvider& in) {
  // Neither comma nor blank is among these, so a name stays a single list element and trimming
  // cannot alter it.
  static constexpr std::string_view tchars =
      "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out;
  for (int n = in.ConsumeIntegralInRange(1, 12); n > 0; --n)
    out.push_back(tchars[in.ConsumeIntegralInRange<std::size_t>(0, tchars.size() - 1)]);
  return out;
}

void checkAddVary(FuzzedDataProvider& in, std::string_view vary) {
  const std::string field = fieldName(in);
  const std::string added = http::AddVary(vary, field);
  FUZZ_CHECK(http::HasToken(added, field));
  FUZZ_CHECK(http::AddVary(added, field) == added);
  FUZZ_CHECK(http::AddVary(added, FlipCase(field)) == added);
  // Three outcomes: a blank header becomes the field alone, one that already lists the field in
  // either case stays byte for byte, and otherwise "Accept" with "Origin" gives "Accept, Origin".
  if (trimmed(vary).empty())
    FUZZ_CHECK(added == field);
  else if (http::HasToken(vary, field))
    FUZZ_CHECK(added == vary);
  else
    FUZZ_CHECK(added == std::string(vary) + ", " + field);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const fuzz::TightCopy text(in.ConsumeRandomLengthString(256));
  // The checks share one provider, so their order decides which input bytes each gets; moving one
  // changes what saved inputs exercise. Once the bytes run out, ranges give their minimum and
  // strings are empty, so every loop still ends.
  checkOnAnyText(text.View());
  checkUrlRoundTrip(in, text.View());
  checkAddVary(in, text.View());
  checkQueryRoundTrip(in);
  checkCookieRoundTrip(in);
  checkTokenList(in);
  return 0;
}
