/*
 * Parses and formats the text of HTTP headers, queries and cookies, and words WebSocket close
 * errors. Split feeds the query, cookie and token-list parsers, which trim, skip or decode the
 * views it returns. The parsers copy names and values into owned strings, so their results outlive
 * the request text. Nothing here keeps state between calls, and letter case is folded for ASCII
 * only, whatever the locale.
 */
#include "platform/http/httpText.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "platform/http/Context.h"

namespace http {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns -1 for a non-digit, since 0 is a valid digit value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Null for a code without a name here, which CloseErrorText then prints as the bare number.
const char* closeCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1015: return "TLS handshake error";
    default: return nullptr;
  }
}

}  // namespace

// The views point into the caller's text, which must outlive them. Empty input gives one empty
// piece, not none.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    // With the separator last this leaves an empty view, so the next pass adds the final "" and
    // returns.
    s.remove_prefix(at + 1);
  }
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// Not beast::iequals: Boost 1.81's reads one byte past both strings after a mismatch in
// letter case (the fuzz target of the path matcher finds it within seconds).
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes its length from `a` alone and would run
  // past a shorter `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      // "%4a" gives 4 * 16 + 10 = 74, the letter "J". The decoded byte is not scanned again, so
      // "%2541" becomes "%41" and not "A".
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Pairs ParseQuery(std::string_view query) {
  Pairs out;
  // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of a name or value.
  // Only the first "=" divides: "a=b=c" is "a" with "b=c".
  for (std::string_view piece : Split(query, '&')) {
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(UrlDecode(piece), "");
    } else {
      out.emplace_back(UrlDecode(piece.substr(0, eq)), UrlDecode(piece.substr(eq + 1)));
    }
  }
  return out;
}

Pairs ParseCookies(std::string_view header) {
  Pairs out;
  for (std::string_view piece : Split(header, ';')) {
    piece = trim(piece);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(std::string(piece), "");
    } else {
      out.emplace_back(std::string(trim(piece.substr(0, eq))), std::string(trim(piece.substr(eq + 1))));
    }
  }
  return out;
}

// Names are compared with their letter case, and a missing name looks the same as one with an
// empty value.
std::string FirstValue(const Pairs& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return "";
}

// Not beast::http::token_list: it stops at the first piece that is not an RFC 7230 token,
// while a header sent by a browser or a proxy is matched here piece by piece.
bool HasToken(std::string_view list, std::string_view token) {
  // Whole pieces are compared: "keep-alive, Upgrade" holds "upgrade", but "upgrades" does not.
  for (std::string_view piece : Split(list, ','))
    if (EqualsIgnoringCase(trim(piece), token)) return true;
  return false;
}

std::string AddVary(std::string_view vary, std::string_view field) {
  if (trim(vary).empty()) return std::string(field);
  if (HasToken(vary, field)) return std::string(vary);
  std::string out(vary);
  out += ", ";
  out += field;
  return out;
}

std::string FormatSetCookie(const Cookie& cookie) {
  std::string out = cookie.Name + "=" + cookie.Value;
  // A default-constructed time means no expiry was set; the attribute is then left out and the
  // browser keeps a session cookie.
  if (cookie.Expires != std::chrono::system_clock::time_point{}) out += "; expires=" + HttpDate(cookie.Expires);
  if (!cookie.Domain.empty()) out += "; domain=" + cookie.Domain;
  out += "; path=" + (cookie.Path.empty() ? std::string("/") : cookie.Path);
  if (cookie.HTTPOnly) out += "; HttpOnly";
  if (cookie.Secure) out += "; secure";
  out += "; SameSite=" + (cookie.SameSite.empty() ? std::string("Lax") : cookie.SameSite);
  return out;
}

std::string HttpDate(std::chrono::system_clock::time_point when) {
  // Spelled out here rather than with strftime, whose names follow the locale.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // gmtime_r fills the local `tm`, where gmtime would share one static buffer between the I/O
  // threads.
  gmtime_r(&t, &tm);
  // A date with a four-digit year takes 29 characters and the terminator.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string CloseErrorText(int code, std::string_view detail) {
  std::string out = "websocket: close " + std::to_string(code);
  // Code 1000 with detail "bye" gives "websocket: close 1000 (normal): bye"; code 4000 without
  // detail gives "websocket: close 4000".
  if (const char* name = closeCodeName(code)) out += std::string(" (") + name + ")";
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

}  // namespace http
