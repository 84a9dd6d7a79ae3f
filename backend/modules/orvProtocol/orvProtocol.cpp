// The frame path, inside the hubs and the routers: the wire format. The hubs decode each
// incoming frame here (DecodeMessage, DecodeJavaMessage) and the routers encode what they send.

#include "modules/orvProtocol/orvProtocol.h"

#include <cstring>

#include "platform/utf8/utf8.h"

namespace orvProtocol {

namespace {

constexpr std::size_t webHeaderToPage = 4;
constexpr std::size_t webHeaderFromPage = 5;
constexpr std::size_t gameHeader = 40;
constexpr std::size_t uuidOffset = 6;
constexpr std::size_t uuidWidth = 32;

struct PayloadLength {
  std::size_t operator()(std::string_view text) const { return text.size(); }
  std::size_t operator()(const structs::OrvProtocolMessageToClient& number) const {
    return number.ByteLength > 0 ? static_cast<std::size_t>(number.ByteLength) : 0;
  }
};

// Writes each character at the offset where its encoding begins, as the low 8 bits of its
// code point; only characters beginning before limit are written. dst is already zeroed,
// so the further bytes of a multi-byte character stay 0.
void writeText(char* dst, std::string_view text, std::size_t limit) {
  const std::size_t end = std::min(text.size(), limit);
  for (std::size_t i = 0; i < end;) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      dst[i] = text[i];
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::DecodeRune(text.substr(i));
    dst[i] = static_cast<char>(r.codePoint & 0xFF);  // U+FFFD for an ill-formed byte gives 0xFD
    i += r.width;
  }
}

void writeNumber(char* dst, const structs::OrvProtocolMessageToClient& number, std::size_t length) {
  const auto bits = static_cast<std::uint64_t>(number.Value);
  for (std::size_t k = 0; k < length && k < 8; ++k) dst[k] = static_cast<char>((bits >> (8 * k)) & 0xFF);
  if (number.Value < 0 && length > 8) std::memset(dst + 8, 0xFF, length - 8);
}

void writePayload(char* dst, const Args& args, std::size_t length) {
  if (length == 0) return;
  if (const auto* text = std::get_if<std::string_view>(&args))
    writeText(dst, *text, text->size());
  else
    writeNumber(dst, std::get<structs::OrvProtocolMessageToClient>(args), length);
}

void putLow16(char* dst, std::int64_t v) {
  dst[0] = static_cast<char>(v & 0xFF);
  dst[1] = static_cast<char>((v >> 8) & 0xFF);
}

std::uint8_t byteAt(std::string_view data, std::size_t i) { return static_cast<std::uint8_t>(data[i]); }

}  // namespace

std::string SendMessageToClient(std::int64_t status, std::int64_t cmdID, std::int64_t cmdNumber, const Args& args) {
  const std::size_t length = std::visit(PayloadLength{}, args);
  std::string frame(webHeaderToPage + length, '\0');
  frame[0] = static_cast<char>(status & 0xFF);
  frame[1] = static_cast<char>(cmdID & 0xFF);
  putLow16(&frame[2], cmdNumber);
  writePayload(frame.data() + webHeaderToPage, args, length);
  return frame;
}

std::string SendMessageToJava(std::int64_t status, std::int64_t cmdID, std::int64_t dest, std::string_view playerUuid,
                              std::int64_t cmdNumber, const Args& args) {
  const std::size_t length = std::visit(PayloadLength{}, args);
  std::string frame(gameHeader + length, '\0');
  frame[0] = static_cast<char>(status & 0xFF);
  for (int k = 0; k < 4; ++k) frame[1 + k] = static_cast<char>((cmdID >> (8 * k)) & 0xFF);
  frame[5] = static_cast<char>(dest & 0xFF);
  // A character that begins inside the field but runs past it keeps only its first byte
  // there, so nothing of the uuid reaches cmdNumber.
  writeText(frame.data() + uuidOffset, playerUuid, uuidWidth);
  putLow16(&frame[38], cmdNumber);
  writePayload(frame.data() + gameHeader, args, length);
  return frame;
}

std::optional<WebFrame> DecodeMessage(std::string_view data) {
  if (data.size() < webHeaderFromPage) return std::nullopt;
  WebFrame frame;
  frame.status = byteAt(data, 0);
  frame.cmdID = byteAt(data, 1);
  frame.dest = byteAt(data, 2);
  frame.cmdNumber = static_cast<std::uint16_t>(byteAt(data, 3) | (byteAt(data, 4) << 8));
  frame.args.assign(data.substr(webHeaderFromPage));
  return frame;
}

std::optional<GameFrame> DecodeJavaMessage(std::string_view data) {
  if (data.size() < gameHeader) return std::nullopt;
  GameFrame frame;
  frame.status = byteAt(data, 0);
  frame.cmdID = static_cast<std::uint32_t>(byteAt(data, 1)) | static_cast<std::uint32_t>(byteAt(data, 2)) << 8 |
                static_cast<std::uint32_t>(byteAt(data, 3)) << 16 | static_cast<std::uint32_t>(byteAt(data, 4)) << 24;
  frame.dest = byteAt(data, 5);
  frame.playerUuid.assign(data.substr(uuidOffset, uuidWidth));
  frame.cmdNumber = static_cast<std::uint16_t>(byteAt(data, 38) | (byteAt(data, 39) << 8));
  frame.args.assign(data.substr(gameHeader));
  return frame;
}

}  // namespace orvProtocol
