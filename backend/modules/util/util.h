#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/errors/Error.h"

namespace util {

/// The session-token alphabet: 10 digits, 26 capitals, 26 small letters and "-" (63 characters).
inline constexpr std::string_view tokenAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-";

/// `size` characters drawn uniformly and independently from `input` with the secure random source.
/// On a failure of the source: an empty string and the error.
errors::Result<std::string> genRandom(std::string_view input, std::size_t size);

/// `size` characters over tokenAlphabet.
errors::Result<std::string> GenerateRandomString(std::size_t size);

/// The lowercase hex SHA-256 of a secret (64 characters): what the store keeps in place of
/// session tokens and mobile web codes.
std::string DigestSecret(std::string_view secret);

/// Constant-time equality: same length and same bytes.
bool EqualConstantTime(std::string_view a, std::string_view b);

}  // namespace util
