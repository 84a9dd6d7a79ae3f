/*
 * Formats log lines by appending to a string the caller owns; it neither clears that string nor
 * writes it out. AppendLevelledLine has two forms: key=value pairs, whose message and tag pass
 * through AppendQuoted, and a coloured terminal form, which keeps the message as it is and pads
 * it. AppendPlainLine puts a date and time before the message. The file keeps no state that
 * changes, so threads can format at the same time, each into its own string.
 */
#include "modules/logger/lineFormat.h"

#include <charconv>
#include <cstdlib>

#include "platform/utf8/utf8.h"

namespace logger {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// minWidth counts digits without the sign: with width 4, 12 gives 0012, -7 gives -0007 and 12345
// stays whole.
void appendDigits(std::string& out, std::int64_t v, int minWidth) {
  // A 64-bit integer takes at most 20 characters with its sign, so the conversion cannot run out
  // of room and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  const bool negative = v < 0;
  const char* digits = buf + (negative ? 1 : 0);
  if (negative) out.push_back('-');
  for (int pad = minWidth - static_cast<int>(end - digits); pad > 0; --pad) out.push_back('0');
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// v must not be negative. 7 gives 07; above 99 only the last two digits remain, so 123 gives 23.
void appendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Writes the highest digit first: 0x1b with two digits takes 1 at shift 4, then b at shift 0.
// Digits above the given width are lost, so callers choose a width that fits v.
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hexDigits[(v >> shift) & 0xF]);
}

// Bytes outside ASCII match no range here, so a value that holds one is quoted.
bool isBare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Non-ASCII characters that Go's strconv.IsPrint refuses, by the categories that turn
// up in practice: C1 controls, spaces other than U+0020, line and paragraph separators,
// format characters, private use and noncharacters. Unassigned code points pass as printable.
bool isPrintableNonAscii(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range refused[] = {
      {0x0080, 0x00A0}, {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F}, {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064}, {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // Catches the last two code points of every plane, such as U+FFFE and U+1FFFF, which the table
  // therefore need not list.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  // Both bounds are inclusive: U+00A0 is refused and U+00A1 passes.
  for (const Range& range : refused)
    if (r >= range.lo && r <= range.hi) return false;
  return true;
}

/// A character that stands in quotes as it is.
bool plainInQuotes(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

void appendEscaped(std::string& out, std::string_view v) {
  out.push_back('"');
  for (std::size_t i = 0; i < v.size();) {
    // Most of a message needs no escape: such runs are copied whole (a frame's bytes in decimal).
    std::size_t run = i;
    while (run < v.size() && plainInQuotes(static_cast<unsigned char>(v[run]))) ++run;
    out.append(v.data() + i, run - i);
    i = run;
    // The run reached the end of the text, so there is no v[i] left to read.
    if (i == v.size()) break;
    const auto c = static_cast<unsigned char>(v[i]);
    // Only a quote or a backslash gets this far, since the run above took the other printable
    // ASCII characters.
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        // Control characters without a short form, and DEL: 0x1b becomes \x1b.
        default:
          out.append("\\x");
          appendHex(out, c, 2);
      }
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::DecodeRune(v.substr(i));
    // An ill-formed byte is shown by its own value, so the log still tells which byte arrived.
    if (!r.valid) {
      out.append("\\x");
      appendHex(out, c, 2);
    } else if (isPrintableNonAscii(r.codePoint)) {
      out.append(v.substr(i, r.width));
    } else if (r.codePoint < 0x10000) {
      out.append("\\u");
      appendHex(out, r.codePoint, 4);
    } else {
      out.append("\\U");
      appendHex(out, r.codePoint, 8);
    }
    i += r.width;
  }
  out.push_back('"');
}

// Characters as the terminal form counts them for padding: each ill-formed byte is one.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n)
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8::DecodeRune(s.substr(i)).width;
  return n;
}

// year<sep>month<sep>day<between>hour:minute:second, the part both line forms share.
void appendDateTime(std::string& out, const LocalTime& t, char sep, char between) {
  appendDigits(out, t.year, 4);
  out.push_back(sep);
  appendTwo(out, t.month);
  out.push_back(sep);
  appendTwo(out, t.day);
  out.push_back(between);
  appendTwo(out, t.hour);
  out.push_back(':');
  appendTwo(out, t.minute);
  out.push_back(':');
  appendTwo(out, t.second);
}

void appendRfc3339(std::string& out, const LocalTime& t) {
  appendDateTime(out, t, '-', 'T');
  // Whole minutes only, so an offset of less than a minute either way is written as Z.
  const int offsetMinutes = t.utcOffsetSeconds / 60;
  if (offsetMinutes == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offsetMinutes < 0 ? '-' : '+');
  // The sign is already written, and appendTwo takes no negative number. 19800 seconds are 330
  // minutes and give +05:30; -12600 give -03:30.
  const int magnitude = std::abs(offsetMinutes);
  appendTwo(out, magnitude / 60);
  out.push_back(':');
  appendTwo(out, magnitude % 60);
}

struct LevelStyle {
  std::string_view name;
  std::string_view shortName;
  std::string_view colour;  // the whole ESC[<n>m sequence
};

// The table follows the order of the Level values, which index it, so a new level needs its entry
// at the same position. A value outside the table gets the debug style.
const LevelStyle& styleOf(Level level) {
  static constexpr LevelStyle styles[] = {
      {"debug", "DEBU", "\x1b[37m"}, {"info", "INFO", "\x1b[36m"},  {"warning", "WARN", "\x1b[33m"},
      {"error", "ERRO", "\x1b[31m"}, {"fatal", "FATA", "\x1b[31m"},
  };
  const auto i = static_cast<std::size_t>(level);
  return styles[i < std::size(styles) ? i : 0];
}

constexpr std::string_view reset = "\x1b[0m";
constexpr std::size_t messageColumn = 44;

}  // namespace

LocalTime ToLocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // The C library counts years from 1900 and months from 0, hence the two corrections.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
          static_cast<int>(tm.tm_gmtoff)};
}

void AppendQuoted(std::string& out, std::string_view v) {
  for (char c : v) {
    if (!isBare(c)) {
      // One character that is not bare puts the whole value in quotes. Nothing has been appended
      // up to here, so no part of it appears twice.
      appendEscaped(out, v);
      return;
    }
  }
  out.append(v);
}

void AppendLevelledLine(std::string& out, Level level, std::string_view msg, std::string_view tag,
                        const LocalTime& now, std::int64_t secondsSinceStart, bool terminal) {
  const LevelStyle& style = styleOf(level);
  if (terminal) {
    // A final line feed would push the padding and the tag onto the next line. The other form
    // needs no such step, as AppendQuoted escapes it.
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    out.append(style.colour).append(style.shortName).append(reset);
    out.push_back('[');
    appendDigits(out, secondsSinceStart, 4);
    out.append("] ");
    out.append(msg);
    // Lines up the tags: a 40-character message gets 4 blanks here, while one of 44 or more is not
    // cut and gets none. The blank after the loop separates the tag in either case.
    for (std::size_t n = runeCount(msg); n < messageColumn; ++n) out.push_back(' ');
    out.push_back(' ');
    if (!tag.empty()) {
      out.append(" ").append(style.colour).append("t").append(reset).push_back('=');
      AppendQuoted(out, tag);
    }
  } else {
    out.append("time=\"");
    appendRfc3339(out, now);
    out.append("\" level=").append(style.name);
    if (!msg.empty()) {
      out.append(" msg=");
      AppendQuoted(out, msg);
    }
    if (!tag.empty()) {
      out.append(" t=");
      AppendQuoted(out, tag);
    }
  }
  out.push_back('\n');
}

void AppendPlainLine(std::string& out, std::string_view msg, const LocalTime& now) {
  appendDateTime(out, now, '/', ' ');
  out.push_back(' ');
  out.append(msg);
  // A message that brings its own line feed gets no second one, so "a" with or without it gives
  // the same line; an empty message still ends its line.
  if (msg.empty() || msg.back() != '\n') out.push_back('\n');
}

}  // namespace logger
