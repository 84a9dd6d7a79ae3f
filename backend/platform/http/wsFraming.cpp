/*
 * Builds the bytes of outgoing WebSocket frames by appending them to a string the caller owns.
 * AppendBinaryMessage first reserves what FramedSize computes, then writes a header and payload
 * per fragment, so the size sums and the fragment split have to change together. No state is kept
 * between calls.
 */
#include "platform/http/wsFraming.h"

#include <algorithm>

namespace http {

namespace {

constexpr unsigned char finBit = 0x80;
constexpr unsigned char opContinuation = 0x0;
constexpr unsigned char opBinary = 0x2;

std::size_t headerSize(std::size_t length) {
  if (length < 126) return 2;
  if (length <= 0xFFFF) return 4;
  return 10;
}

void appendHeader(std::string& out, bool fin, unsigned char opcode, std::size_t length) {
  out.push_back(static_cast<char>((fin ? finBit : 0) | opcode));
  if (length < 126) {
    out.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
}

}  // namespace

std::size_t FramedSize(std::size_t length) {
  if (length <= FragmentBytes) return headerSize(length) + length;
  // 2500 bytes make two full fragments and a rest of 452: 2500 + 2 * 4 + 4 = 2512.
  const std::size_t whole = length / FragmentBytes;
  const std::size_t rest = length % FragmentBytes;
  return length + whole * headerSize(FragmentBytes) + (rest > 0 ? headerSize(rest) : 0);
}

void AppendBinaryMessage(std::string& out, std::string_view msg) {
  out.reserve(out.size() + FramedSize(msg.size()));
  if (msg.size() <= FragmentBytes) {
    appendHeader(out, true, opBinary, msg.size());
    out.append(msg);
    return;
  }
  unsigned char opcode = opBinary;
  while (!msg.empty()) {
    const std::size_t n = std::min(msg.size(), FragmentBytes);
    // FIN goes on the fragment that takes all that is left, so 2048 bytes end with a full second
    // fragment and not an empty third.
    appendHeader(out, n == msg.size(), opcode, n);
    out.append(msg.substr(0, n));
    msg.remove_prefix(n);
    opcode = opContinuation;
  }
}

std::string_view ProtocolErrorCloseFrame() {
  // Static, so the returned view stays valid after the call.
  static constexpr char frame[] = {'\x88', '\x02', '\x03', '\xEA'};
  return {frame, sizeof frame};
}

}  // namespace http
