#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

/// What a value a peer chose may look like in a log line: letters, digits, '.', '_', '-' and
/// `extraChars`, at most `maxLength` of them.
struct LogShape {
  std::string_view extraChars;
  std::size_t maxLength;
};

/// A game server's or a restart caller's name, or a `c` value.
inline constexpr LogShape nameShape{"", 64};
/// A host name as a request names it: host[:port], an IPv6 literal in brackets.
inline constexpr LogShape hostShape{":[]", 255};

inline constexpr std::string_view redactedMark = "[redacted]";

/// `value` as a log line may hold it. Every occurrence of `secret` (when not empty) becomes
/// "[redacted]"; then, from the first character outside `shape`, or the first past its length,
/// the rest of the value becomes one "[redacted]". An empty value stays empty.
/// "lobby-1;ak=KEY" with the secret KEY gives "lobby-1[redacted]".
std::string RedactForLog(std::string_view value, std::string_view secret, LogShape shape = nameShape);

}  // namespace util
