// Reads arbitrary bytes as a page's web frame and as a game frame, checks every decoded
// field against the bytes it comes from, and re-encodes the fields the way the routers
// pass frames on.
//
// When re-encoding gives back the bytes: the text rule copies every byte below 0x80 and
// turns a byte at which no well-formed character begins into 0xFD, so 0xFD stands for
// itself; every other byte of 0x80 or more changes (a character's first byte becomes the
// low byte of its code point, its further bytes 0). So
//  - a page's frame re-encoded for a page equals the input without byte 2 (dest) exactly
//    when every args byte is below 0x80 or is 0xFD;
//  - a game frame re-encoded as a game frame equals the input exactly when every byte of
//    the uuid field and of args is below 0x80 or is 0xFD.
// The uuid's zero padding always comes back: zero bytes are below 0x80, and the encoder
// zero-fills the field after the uuid's end, so passing the decoded 32-byte field or the
// same field with its trailing zero bytes cut gives the same frame. Only a uuid cut at an
// inner zero byte (as a C string would be) loses the bytes after that zero.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzzSupport.h"
#include "modules/orvProtocol/orvProtocol.h"

namespace {

using fuzz::ByteAt;

constexpr std::size_t webHeaderFromPage = 5;
constexpr std::size_t gameHeader = 40;
constexpr std::size_t uuidOffset = 6;
constexpr std::size_t uuidWidth = 32;

std::uint32_t littleEndian(std::string_view data, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t k = width; k-- > 0;) v = v << 8 | ByteAt(data, at + k);
  return v;
}

bool survivesTextRule(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (ByteAt(text, i) >= 0x80 && ByteAt(text, i) != 0xFD) return false;
  return true;
}

// Bytes below 0x80 never belong to a longer character, so the text rule keeps each in place.
void checkSevenBitBytesKept(std::string_view in, std::string_view out) {
  FUZZ_CHECK(in.size() == out.size());
  for (std::size_t i = 0; i < in.size(); ++i)
    if (ByteAt(in, i) < 0x80) FUZZ_CHECK(out[i] == in[i]);
}

void checkWebFrame(std::string_view data) {
  const auto frame = orvProtocol::DecodeMessage(data);
  FUZZ_CHECK(frame.has_value() == (data.size() >= webHeaderFromPage));
  if (!frame) return;
  FUZZ_CHECK(frame->status == ByteAt(data, 0));
  FUZZ_CHECK(frame->cmdID == ByteAt(data, 1));
  FUZZ_CHECK(frame->dest == ByteAt(data, 2));
  FUZZ_CHECK(frame->cmdNumber == littleEndian(data, 3, 2));
  FUZZ_CHECK(frame->args == data.substr(webHeaderFromPage));

  const std::string out =
      orvProtocol::SendMessageToClient(frame->status, frame->cmdID, frame->cmdNumber, std::string_view(frame->args));
  std::string withoutDest(data);
  withoutDest.erase(2, 1);
  FUZZ_CHECK(out.size() == withoutDest.size());
  FUZZ_CHECK(out.compare(0, 4, withoutDest, 0, 4) == 0);
  checkSevenBitBytesKept(frame->args, std::string_view(out).substr(4));
  FUZZ_CHECK((out == withoutDest) == survivesTextRule(frame->args));
}

std::string_view withoutTrailingZeros(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

void checkGameFrame(std::string_view data) {
  const auto frame = orvProtocol::DecodeJavaMessage(data);
  FUZZ_CHECK(frame.has_value() == (data.size() >= gameHeader));
  if (!frame) return;
  FUZZ_CHECK(frame->status == ByteAt(data, 0));
  FUZZ_CHECK(frame->cmdID == littleEndian(data, 1, 4));
  FUZZ_CHECK(frame->dest == ByteAt(data, 5));
  FUZZ_CHECK(frame->playerUuid == data.substr(uuidOffset, uuidWidth));
  FUZZ_CHECK(frame->cmdNumber == littleEndian(data, 38, 2));
  FUZZ_CHECK(frame->args == data.substr(gameHeader));

  const auto encode = [&](std::string_view uuid) {
    return orvProtocol::SendMessageToJava(frame->status, frame->cmdID, frame->dest, uuid, frame->cmdNumber,
                                          std::string_view(frame->args));
  };
  const std::string out = encode(frame->playerUuid);
  const std::string_view outView(out);
  FUZZ_CHECK(out.size() == data.size());
  FUZZ_CHECK(outView.substr(0, uuidOffset) == data.substr(0, uuidOffset));
  FUZZ_CHECK(outView.substr(38, 2) == data.substr(38, 2));
  checkSevenBitBytesKept(frame->playerUuid, outView.substr(uuidOffset, uuidWidth));
  checkSevenBitBytesKept(frame->args, outView.substr(gameHeader));
  FUZZ_CHECK((out == data) == (survivesTextRule(frame->playerUuid) && survivesTextRule(frame->args)));
  FUZZ_CHECK(encode(withoutTrailingZeros(frame->playerUuid)) == out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::AsText(data, size);
  checkWebFrame(bytes);
  checkGameFrame(bytes);
  return 0;
}
