// Log-line formatting: value quoting, the levelled line in both forms and the plain line.
//
// Input: a value or message and a tag, each ended by a backslash and one more byte (two
// backslashes stand for one); then the level, the clock fields and the seconds since start.
//
// A quoted value unquotes back to the exact input bytes, valid UTF-8 or not: ill-formed
// bytes are written as \x.. escapes. The key=value line is always exactly one line. The
// terminal line and the plain line carry the message as it is, so they are one line only
// when the message holds no line feed (a last one excepted).

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzzSupport.h"
#include "modules/logger/lineFormat.h"

namespace {

constexpr std::string_view prefix = "earlier line\n";  // the formatters append

bool isBare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._/@^+").find(c) != std::string_view::npos;
}

std::optional<std::uint32_t> hexNumber(std::string_view s) {
  std::uint32_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

/// The bytes a double-quoted, Go-escaped value stands for; none when it is not one.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size();) {
    const char c = q[i++];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i == q.size()) return std::nullopt;
    const char e = q[i++];
    static constexpr std::string_view simple = "abfnrtv\\\"", meaning = "\a\b\f\n\r\t\v\\\"";
    if (const auto k = simple.find(e); k != std::string_view::npos) {
      out.push_back(meaning[k]);
      continue;
    }
    const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || q.size() - i < digits) return std::nullopt;
    const auto v = hexNumber(q.substr(i, digits));
    i += digits;
    if (!v) return std::nullopt;
    if (e == 'x') {
      out.push_back(static_cast<char>(*v));
    } else {
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      fuzz::AppendUtf8(out, *v);
    }
  }
  return out;
}

std::string quoted(std::string_view v) {
  std::string out;
  logger::AppendQuoted(out, v);
  return out;
}

void checkQuoted(std::string_view v) {
  std::string out(prefix);
  logger::AppendQuoted(out, v);
  FUZZ_CHECK(std::string_view(out).substr(0, prefix.size()) == prefix);
  const std::string_view q = std::string_view(out).substr(prefix.size());
  if (std::all_of(v.begin(), v.end(), isBare)) {
    FUZZ_CHECK(q == v);
    return;
  }
  FUZZ_CHECK(unquote(q) == std::string(v));
  FUZZ_CHECK(fuzz::IsValidUtf8(q));
  for (char c : q) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
}

bool isOneLine(std::string_view line) { return line.find('\n') == line.size() - 1; }

std::string_view withoutLastLineFeed(std::string_view s) {
  if (s.ends_with('\n')) s.remove_suffix(1);
  return s;
}

bool holdsLineFeed(std::string_view s) { return s.find('\n') != std::string_view::npos; }

std::string_view lastLine(const std::string& out) {
  FUZZ_CHECK(std::string_view(out).substr(0, prefix.size()) == prefix);
  return std::string_view(out).substr(prefix.size());
}

std::string printed(const char* format, auto... values) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, format, values...);
  FUZZ_CHECK(n >= 0 && static_cast<std::size_t>(n) < sizeof buf);
  return buf;
}

std::string rfc3339(const logger::LocalTime& t) {
  std::string out = printed("%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  const int minutes = t.utcOffsetSeconds / 60;
  if (minutes == 0) return out + "Z";
  return out + printed("%c%02d:%02d", minutes < 0 ? '-' : '+', std::abs(minutes) / 60, std::abs(minutes) % 60);
}

struct Style {
  std::string_view name, shortName, colour;
};

constexpr Style styles[] = {
    {"debug", "DEBU", "\x1b[37m"}, {"info", "INFO", "\x1b[36m"},  {"warning", "WARN", "\x1b[33m"},
    {"error", "ERRO", "\x1b[31m"}, {"fatal", "FATA", "\x1b[31m"},
};

struct LineInput {
  logger::Level level;
  std::string_view msg, tag;
  logger::LocalTime now;
  std::int64_t secondsSinceStart;
};

void checkKeyValueLine(const LineInput& in) {
  std::string out(prefix);
  logger::AppendLevelledLine(out, in.level, in.msg, in.tag, in.now, in.secondsSinceStart, false);
  const std::string_view line = lastLine(out);
  FUZZ_CHECK(isOneLine(line));
  std::string expected = "time=\"" + rfc3339(in.now) + "\" level=" + std::string(styles[int(in.level)].name);
  if (!in.msg.empty()) expected += " msg=" + quoted(in.msg);
  if (!in.tag.empty()) expected += " t=" + quoted(in.tag);
  FUZZ_CHECK(line == expected + "\n");
}

void checkTerminalLine(const LineInput& in) {
  std::string out(prefix);
  logger::AppendLevelledLine(out, in.level, in.msg, in.tag, in.now, in.secondsSinceStart, true);
  const std::string_view line = lastLine(out);
  const Style& style = styles[int(in.level)];
  const std::string_view msg = withoutLastLineFeed(in.msg);
  if (!holdsLineFeed(msg)) FUZZ_CHECK(isOneLine(line));
  std::string expected = std::string(style.colour) + std::string(style.shortName) + "\x1b[0m" +
                         printed("[%04" PRId64 "] ", in.secondsSinceStart) + std::string(msg);
  // The message column is 44 characters wide, counted as characters, not bytes.
  const std::size_t width = fuzz::CountCharacters(msg);
  if (width < 44) expected.append(44 - width, ' ');
  expected += ' ';
  if (!in.tag.empty()) expected += " " + std::string(style.colour) + "t\x1b[0m=" + quoted(in.tag);
  FUZZ_CHECK(line == expected + "\n");
}

void checkPlainLine(const LineInput& in) {
  std::string out(prefix);
  logger::AppendPlainLine(out, in.msg, in.now);
  const std::string_view line = lastLine(out);
  const logger::LocalTime& t = in.now;
  std::string expected =
      printed("%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour, t.minute, t.second) +
      std::string(in.msg);
  if (!in.msg.ends_with('\n')) expected += '\n';
  FUZZ_CHECK(line == expected);
  if (!holdsLineFeed(withoutLastLineFeed(in.msg))) FUZZ_CHECK(isOneLine(line));
}

// A calendar time as the clock gives it: every field in its range.
logger::LocalTime localTime(FuzzedDataProvider& in) {
  logger::LocalTime t;
  t.year = in.ConsumeIntegralInRange(0, 9999);
  t.month = in.ConsumeIntegralInRange(1, 12);
  t.day = in.ConsumeIntegralInRange(1, 31);
  t.hour = in.ConsumeIntegralInRange(0, 23);
  t.minute = in.ConsumeIntegralInRange(0, 59);
  t.second = in.ConsumeIntegralInRange(0, 60);
  t.utcOffsetSeconds = in.ConsumeIntegralInRange(-18 * 3600, 18 * 3600);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const fuzz::TightCopy msg(in.ConsumeRandomLengthString(200));
  const fuzz::TightCopy tag(in.ConsumeRandomLengthString(32));
  checkQuoted(msg.View());
  const LineInput line{static_cast<logger::Level>(in.ConsumeIntegralInRange(0, 4)), msg.View(), tag.View(),
                       localTime(in),
                       in.ConsumeIntegralInRange<std::int64_t>(0, std::int64_t{1} << 40)};
  checkKeyValueLine(line);
  checkTerminalLine(line);
  checkPlainLine(line);
  return 0;
}
