#pragma once

#include <cstdint>

namespace structs {

/// A number payload: Value as ByteLength bytes, little-endian, sign-extended past 8 bytes.
struct OrvProtocolMessageToClient {
  std::int64_t Value = 0;
  std::int64_t ByteLength = 0;
};

}  // namespace structs
