#pragma once

#include <ostream>

#include "modules/configs/serverConfig/unknownKeys.h"

namespace serverConfig {

// Lets test failures show unknown keys as text rather than as bytes.
inline void PrintTo(const UnknownKey& key, std::ostream* os) {
  *os << key.Path << " (suggesting \"" << key.Suggestion << "\")";
}

}  // namespace serverConfig
