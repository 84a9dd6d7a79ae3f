#pragma once

#include <cstddef>
#include <string_view>

namespace utf8 {

/// One decoded character: its code point and how many bytes it took.
struct Rune {
  char32_t codePoint;
  std::size_t width;
  bool valid;  ///< false for a byte at which no well-formed sequence begins (width 1)
};

/// Decodes the character at the start of s (not empty) by RFC 3629: overlong forms,
/// encoded surrogates, values above U+10FFFF and cut-off sequences are not well-formed.
inline Rune DecodeRune(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1, true};
  constexpr Rune invalid{0xFFFD, 1, false};
  // The first continuation byte's range is narrowed where that rules out overlongs,
  // surrogates (ED A0..BF) and code points above U+10FFFF (F4 90..).
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t width;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  if (s.size() < width) return invalid;
  if (b(1) < lo || b(1) > hi) return invalid;
  for (std::size_t i = 1; i < width; ++i) {
    if ((b(i) & 0xC0) != 0x80) return invalid;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return {cp, width, true};
}

}  // namespace utf8
