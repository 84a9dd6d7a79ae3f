#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

struct Cookie;

/// Name/value pairs in the order the request gives them.
using Pairs = std::vector<std::pair<std::string, std::string>>;

/// The pieces of `s` between separators, in order; empty pieces included (",a," gives "", "a", "").
std::vector<std::string_view> Split(std::string_view s, char sep);

/// The text with ASCII letters lower-cased.
std::string ToLower(std::string_view text);

/// Whether two strings are equal with ASCII letter case ignored.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

/// Decodes %XX escapes and '+' as a blank; a malformed escape stays as it is.
std::string UrlDecode(std::string_view text);

/// A query string (without the '?') as URL-decoded pairs; a name without '=' has the value "".
Pairs ParseQuery(std::string_view query);

/// The pairs of one Cookie header value ("a=1; b=2"), values as sent.
Pairs ParseCookies(std::string_view header);

/// The value of the first pair named `name`, "" when there is none.
std::string FirstValue(const Pairs& pairs, std::string_view name);

/// Whether a comma-separated token list holds `token` (blanks trimmed, letter case ignored).
bool HasToken(std::string_view list, std::string_view token);

/// The Vary header after adding `field`: appended after ", ", or left alone when listed already.
std::string AddVary(std::string_view vary, std::string_view field);

/// The value of a Set-Cookie header for `cookie`.
std::string FormatSetCookie(const Cookie& cookie);

/// A time as an HTTP date (IMF-fixdate), e.g. "Mon, 28 Dec 2026 09:00:00 GMT".
std::string HttpDate(std::chrono::system_clock::time_point when);

/// The error text of a read that ended with a close: "websocket: close 1000 (normal)",
/// followed by ": " and `detail` when that is not empty.
std::string CloseErrorText(int code, std::string_view detail);

}  // namespace http
