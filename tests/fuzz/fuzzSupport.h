#pragma once

// Helpers shared by the fuzz targets: a check that holds under NDEBUG, and the small
// independent text helpers the targets build their expected values with.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();  // libFuzzer records the input that got here
}

#define FUZZ_CHECK(cond) ((cond) ? void(0) : ::fuzz::Fail(#cond, __FILE__, __LINE__))

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// A copy of a text in a heap block of exactly its size, so that AddressSanitizer sees a
/// read one byte past its end (a std::string has its terminator and spare capacity there).
class TightCopy {
 public:
  explicit TightCopy(std::string_view s) : bytes_(new char[s.size()]), size_(s.size()) {
    std::copy(s.begin(), s.end(), bytes_.get());
  }
  std::string_view View() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

inline unsigned ByteAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

/// The text with the case of every ASCII letter swapped; other bytes as they are.
inline std::string FlipCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

/// Appends cp in the UTF-8 bit layout of `width` bytes (1 to 4). With the shortest width
/// of a scalar value this is its encoding; a longer width gives an overlong form, and a
/// surrogate or a value above U+10FFFF gives the ill-formed sequence of that layout.
inline void AppendUtf8(std::string& out, char32_t cp, int width) {
  static constexpr unsigned char lead[] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};
  if (width == 1) {
    out.push_back(static_cast<char>(cp & 0x7F));
    return;
  }
  out.push_back(static_cast<char>(lead[width] | (cp >> (6 * (width - 1)))));
  for (int k = width - 2; k >= 0; --k) out.push_back(static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F)));
}

/// The number of bytes UTF-8 needs for cp.
inline int Utf8Width(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

inline void AppendUtf8(std::string& out, char32_t cp) { AppendUtf8(out, cp, Utf8Width(cp)); }

/// The length of the well-formed UTF-8 sequence at s[i], or 0 when none begins there;
/// the byte ranges of RFC 3629, section 4.
inline std::size_t WellFormedLength(std::string_view s, std::size_t i) {
  const auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
    return i + k < s.size() && ByteAt(s, i + k) >= lo && ByteAt(s, i + k) <= hi;
  };
  const auto tail = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k)
      if (!in(k, 0x80, 0xBF)) return false;
    return true;
  };
  const unsigned b = ByteAt(s, i);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return tail(1, 2) ? 2 : 0;
  if (b == 0xE0) return in(1, 0xA0, 0xBF) && tail(2, 3) ? 3 : 0;
  if (b == 0xED) return in(1, 0x80, 0x9F) && tail(2, 3) ? 3 : 0;
  if (b >= 0xE1 && b <= 0xEF) return tail(1, 3) ? 3 : 0;
  if (b == 0xF0) return in(1, 0x90, 0xBF) && tail(2, 4) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return tail(1, 4) ? 4 : 0;
  if (b == 0xF4) return in(1, 0x80, 0x8F) && tail(2, 4) ? 4 : 0;
  return 0;
}

inline bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = WellFormedLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

/// Characters in s, each byte that begins no well-formed sequence counting as one.
inline std::size_t CountCharacters(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) i += std::max<std::size_t>(WellFormedLength(s, i), 1);
  return count;
}

}  // namespace fuzz
