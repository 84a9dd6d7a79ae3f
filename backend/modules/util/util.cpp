#include "modules/util/util.h"

#include <sodium.h>

#include <cstdint>
#include <limits>

namespace util {

namespace {

/// sodium_init once per process; false when the library could not set itself up
/// (it then refuses to hand out randomness).
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

errors::Result<std::string> genRandom(std::string_view input, std::size_t size) {
  if (size == 0) return {};
  if (!sodiumReady()) return {"", errors::Error("sodium_init failed: no secure random source")};
  if (input.empty()) return {"", errors::Error("genRandom: empty alphabet")};
  if (input.size() > std::numeric_limits<std::uint32_t>::max())
    return {"", errors::Error("genRandom: alphabet longer than the random source's bound")};
  const auto bound = static_cast<std::uint32_t>(input.size());
  std::string out(size, '\0');
  // randombytes_uniform rejects the biased tail itself, so every index is equally likely.
  for (auto& c : out) c = input[randombytes_uniform(bound)];
  return {std::move(out), {}};
}

errors::Result<std::string> GenerateRandomString(std::size_t size) { return genRandom(tokenAlphabet, size); }

std::string DigestSecret(std::string_view secret) {
  sodiumReady();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, crypto_hash_sha256_BYTES * 2);
}

bool EqualConstantTime(std::string_view a, std::string_view b) {
  // Only the length may leak: it is not secret (tokens and digests have fixed lengths).
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace util
