#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "modules/structs/OrvProtocol.h"

namespace orvProtocol {

/// An encoder's payload: a text (text rule) or a number of a given byte length (integer rule).
using Args = std::variant<std::string_view, structs::OrvProtocolMessageToClient>;

/// A web frame from a page.
struct WebFrame {
  std::uint8_t status = 0;
  std::uint8_t cmdID = 0;
  std::uint8_t dest = 0;
  std::uint16_t cmdNumber = 0;
  std::string args;
};

/// A game frame.
struct GameFrame {
  std::uint8_t status = 0;
  std::uint32_t cmdID = 0;
  std::uint8_t dest = 0;
  std::string playerUuid;  ///< always the whole 32-byte field
  std::uint16_t cmdNumber = 0;
  std::string args;
};

/// Builds a web frame to a page: status, cmdID, cmdNumber (low bits) and the payload.
std::string SendMessageToClient(std::int64_t status, std::int64_t cmdID, std::int64_t cmdNumber, const Args& args);

/// Builds a game frame.
std::string SendMessageToJava(std::int64_t status, std::int64_t cmdID, std::int64_t dest, std::string_view playerUuid,
                              std::int64_t cmdNumber, const Args& args);

/// Reads a web frame from a page; none when shorter than 5 bytes.
std::optional<WebFrame> DecodeMessage(std::string_view data);

/// Reads a game frame; none when shorter than 40 bytes.
std::optional<GameFrame> DecodeJavaMessage(std::string_view data);

}  // namespace orvProtocol
