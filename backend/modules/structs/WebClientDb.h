#pragma once

#include <string>

namespace structs {

/// What the player store returns for a session token. The two tokens are the
/// stored digests (see mongo::DigestSecret), never the tokens themselves.
struct WebClientDb {
  std::string Uuid;
  std::string VoiceSessionToken;
  std::string MobileSessionToken;
};

}  // namespace structs
