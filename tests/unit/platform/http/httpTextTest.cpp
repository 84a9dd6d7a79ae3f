/*
 * Checks the HTTP text helpers on their own, without a server: fixed inputs go in and the exact
 * output is compared. They cover decoding, header lists, dates, cookies and the wording of
 * WebSocket close errors.
 */
#include "platform/http/httpText.h"

#include <gtest/gtest.h>

#include "platform/http/Context.h"

namespace http {
namespace {

using namespace std::chrono;

// Only a percent sign with two hex digits is decoded, in either letter case; an incomplete or
// invalid escape such as %4 or %zz stays as it is.
TEST(HttpText, UrlDecodeTable) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a+b", "a b"}, {"a%20b", "a b"}, {"%2Fx%2f", "/x/"}, {"100%", "100%"}, {"%zz", "%zz"}, {"%4", "%4"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlDecode(c.in), c.want) << c.in;
}

TEST(HttpText, ParseQueryDecodesNamesAndValuesInOrder) {
  // The empty part between the two ampersands is skipped, and flag without an equals sign gets an
  // empty value. Splitting comes before decoding, so %2B yields a literal plus while + yields a
  // space.
  Pairs got = ParseQuery("s=proxy-1&ak=a%2Bb+c&&flag&s=second&x%20y=1");
  Pairs want{{"s", "proxy-1"}, {"ak", "a+b c"}, {"flag", ""}, {"s", "second"}, {"x y", "1"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(FirstValue(got, "s"), "proxy-1");
  EXPECT_EQ(FirstValue(got, "missing"), "");
}

TEST(HttpText, ParseCookiesTrimsAndKeepsValuesRaw) {
  Pairs got = ParseCookies(" token=abc%20; other = 2 ;;token=second;bare");
  Pairs want{{"token", "abc%20"}, {"other", "2"}, {"token", "second"}, {"bare", ""}};
  EXPECT_EQ(got, want);
}

// Whole list entries are compared, without regard to case or surrounding blanks, so 130 does not
// count as 13.
TEST(HttpText, HasTokenTable) {
  struct Case {
    const char* list;
    const char* token;
    bool want;
  } cases[] = {
      {"Upgrade", "upgrade", true},    {"keep-alive, Upgrade", "upgrade", true}, {" keep-alive ,\tUPGRADE ", "upgrade", true},
      {"keep-alive", "upgrade", false}, {"upgraded", "upgrade", false},           {"", "upgrade", false},
      {"8, 13", "13", true},           {"8", "13", false},                        {"130", "13", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasToken(c.list, c.token), c.want) << c.list;
}

TEST(HttpText, AddVaryAppendsOnlyNewFields) {
  struct Case {
    const char* vary;
    const char* field;
    const char* want;
  } cases[] = {
      {"", "Origin", "Origin"},
      {"Origin", "Access-Control-Request-Method", "Origin, Access-Control-Request-Method"},
      {"Origin, Access-Control-Request-Method", "origin", "Origin, Access-Control-Request-Method"},
      {"Accept-Encoding", "Origin", "Accept-Encoding, Origin"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddVary(c.vary, c.field), c.want) << c.vary << " + " << c.field;
}

TEST(HttpText, HttpDateIsImfFixdate) {
  // 2026-12-28 09:00:00 UTC, a Monday.
  auto t = system_clock::time_point(seconds(1798448400));
  EXPECT_EQ(HttpDate(t), "Mon, 28 Dec 2026 09:00:00 GMT");
  EXPECT_EQ(HttpDate(system_clock::time_point(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HttpText, FormatSetCookieOrdersPartsAndFillsDefaults) {
  Cookie full{"token", "abc", "", "", system_clock::time_point(seconds(1798448400)), true, true, ""};
  EXPECT_EQ(FormatSetCookie(full), "token=abc; expires=Mon, 28 Dec 2026 09:00:00 GMT; path=/; HttpOnly; secure; SameSite=Lax");

  // The default time point is the epoch, which here means no expiry: the expires part is left out.
  Cookie bare{"a", "", "", "", {}, false, false, ""};
  EXPECT_EQ(FormatSetCookie(bare), "a=; path=/; SameSite=Lax");

  Cookie custom{"a", "1", "/v1", "example.org", {}, false, false, "Strict"};
  EXPECT_EQ(FormatSetCookie(custom), "a=1; domain=example.org; path=/v1; SameSite=Strict");
}

// A reason is appended after a colon only when there is one, and a code without a known name, such
// as 4000, appears as the bare number.
TEST(HttpText, CloseErrorTextNamesTheCode) {
  EXPECT_EQ(CloseErrorText(1000, ""), "websocket: close 1000 (normal)");
  EXPECT_EQ(CloseErrorText(1005, ""), "websocket: close 1005 (no status)");
  EXPECT_EQ(CloseErrorText(1006, "unexpected EOF"), "websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_EQ(CloseErrorText(1001, "bye"), "websocket: close 1001 (going away): bye");
  EXPECT_EQ(CloseErrorText(4000, ""), "websocket: close 4000");
}

}  // namespace
}  // namespace http
