/*
 * Builds the three kinds of bench player, each with the uuid of its index and just the credentials
 * its mode starts from; the other fields stay empty.
 */
#include "load/credentials.h"

#include <sodium.h>

#include "common/players.h"
#include "modules/util/util.h"

namespace bench::load {

namespace {

constexpr std::string_view codeAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The alphabet must not be empty, since one character is always read per position.
// randombytes_uniform avoids modulo bias, so each of codeAlphabet's 62 characters is equally
// likely.
std::string randomText(std::string_view alphabet, std::size_t size) {
  std::string out(size, '\0');
  for (char& c : out) c = alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
  return out;
}

}  // namespace

Player LoginPlayer(std::uint32_t index) {
  Player p;
  p.index = index;
  p.uuid = players::Uuid(index);
  // Random codes, so that a code left over from an earlier run never logs a page in.
  p.voiceWebCode = "bv" + std::to_string(index) + randomText(codeAlphabet, 16);
  // Index 7 gives "bm7" followed by 16 random characters.
  p.mobileWebCode = "bm" + std::to_string(index) + randomText(codeAlphabet, 16);
  return p;
}

Player SessionPlayer(std::uint32_t index) {
  Player p;
  p.index = index;
  p.uuid = players::Uuid(index);
  p.voiceToken = randomText(util::tokenAlphabet, 64);
  return p;
}

Player BaselinePlayer(std::uint32_t index) {
  Player p;
  p.index = index;
  p.uuid = players::Uuid(index);
  p.voiceToken = players::BaselineToken(true, index);
  p.mobileToken = players::BaselineToken(false, index);
  return p;
}

}  // namespace bench::load
