// Encodes web and game frames from integers, numbers and texts chosen by the fuzzer, and
// compares each frame byte for byte with one built here from the field layout.
//
// The texts (args and uuid) are put together from pieces whose text-rule bytes are known
// without decoding: a character in its UTF-8 form (its code point's low byte, then zeros),
// an ill-formed sequence (a surrogate, an overlong form or a value above U+10FFFF: 0xFD for
// each byte), a lone byte that begins no character (0xFD) and a character cut short and
// followed by an ASCII byte (0xFD for each byte of what is left, then that byte).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzzSupport.h"
#include "modules/orvProtocol/orvProtocol.h"

namespace {

constexpr char illFormed = static_cast<char>(0xFD);
constexpr std::size_t uuidWidth = 32;

/// A text and the payload bytes the text rule makes of it.
struct Text {
  std::string bytes;
  std::string payload;
};

char32_t scalarValueOfWidth(FuzzedDataProvider& in, int width) {
  static constexpr char32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
  static constexpr char32_t highest[] = {0, 0x7F, 0x7FF, 0xFFFF, 0x10FFFF};
  char32_t cp = in.ConsumeIntegralInRange<char32_t>(lowest[width], highest[width]);
  if (cp >= 0xD800 && cp <= 0xDFFF) cp ^= 0x1000;  // a surrogate is no character; move it out of their block
  return cp;
}

void appendCharacter(FuzzedDataProvider& in, Text& text) {
  const char32_t cp = scalarValueOfWidth(in, in.ConsumeIntegralInRange(1, 4));
  const std::size_t start = text.bytes.size();
  fuzz::AppendUtf8(text.bytes, cp);
  text.payload.push_back(static_cast<char>(cp & 0xFF));
  text.payload.append(text.bytes.size() - start - 1, '\0');
}

// Each byte of these begins no well-formed sequence, whatever follows.
void appendIllFormedSequence(FuzzedDataProvider& in, Text& text) {
  const std::size_t start = text.bytes.size();
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      fuzz::AppendUtf8(text.bytes, in.ConsumeIntegralInRange<char32_t>(0xD800, 0xDFFF), 3);
      break;
    case 1: {  // overlong: a value written with more bytes than it needs
      const int width = in.ConsumeIntegralInRange(2, 4);
      fuzz::AppendUtf8(text.bytes, scalarValueOfWidth(in, in.ConsumeIntegralInRange(1, width - 1)), width);
      break;
    }
    case 2:
      fuzz::AppendUtf8(text.bytes, in.ConsumeIntegralInRange<char32_t>(0x110000, 0x1FFFFF), 4);
      break;
    default: {  // a continuation byte, C0, C1 or F5 to FF on its own
      static constexpr unsigned char strays[] = {0x80, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xF5, 0xF8, 0xFD, 0xFE, 0xFF};
      text.bytes.push_back(static_cast<char>(in.PickValueInArray(strays)));
    }
  }
  text.payload.append(text.bytes.size() - start, illFormed);
}

void appendCutCharacter(FuzzedDataProvider& in, Text& text) {
  const int width = in.ConsumeIntegralInRange(2, 4);
  std::string whole;
  fuzz::AppendUtf8(whole, scalarValueOfWidth(in, width));
  const auto kept = in.ConsumeIntegralInRange<std::size_t>(1, whole.size() - 1);
  text.bytes.append(whole, 0, kept);
  text.payload.append(kept, illFormed);
  const char ascii = static_cast<char>(in.ConsumeIntegralInRange(0, 0x7F));
  text.bytes.push_back(ascii);
  text.payload.push_back(ascii);
}

Text makeText(FuzzedDataProvider& in, int maxPieces) {
  Text text;
  for (int n = in.ConsumeIntegralInRange(0, maxPieces); n > 0; --n) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
      case 1: appendCharacter(in, text); break;
      case 2: appendIllFormedSequence(in, text); break;
      default: appendCutCharacter(in, text);
    }
  }
  return text;
}

// The low `width` bytes of v, little-endian.
std::string lowBytes(std::int64_t v, int width) {
  std::string out;
  for (int k = 0; k < width; ++k) out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * k)) & 0xFF));
  return out;
}

std::string numberPayload(const structs::OrvProtocolMessageToClient& number) {
  std::string out;
  for (std::int64_t k = 0; k < number.ByteLength; ++k)
    out.push_back(k < 8 ? lowBytes(number.Value, 8)[k] : number.Value < 0 ? '\xFF' : '\0');
  return out;
}

struct Fields {
  std::int64_t status, cmdID, dest, cmdNumber;
};

void checkFrames(const Fields& f, const orvProtocol::Args& args, const std::string& payload, const Text& uuid) {
  const std::string web = orvProtocol::SendMessageToClient(f.status, f.cmdID, f.cmdNumber, args);
  FUZZ_CHECK(web == lowBytes(f.status, 1) + lowBytes(f.cmdID, 1) + lowBytes(f.cmdNumber, 2) + payload);

  // Only characters that begin inside the field are written, and nothing past it.
  std::string uuidField = uuid.payload.substr(0, uuidWidth);
  uuidField.resize(uuidWidth, '\0');
  const fuzz::TightCopy uuidBytes(uuid.bytes);
  const std::string game =
      orvProtocol::SendMessageToJava(f.status, f.cmdID, f.dest, uuidBytes.View(), f.cmdNumber, args);
  FUZZ_CHECK(game == lowBytes(f.status, 1) + lowBytes(f.cmdID, 4) + lowBytes(f.dest, 1) + uuidField +
                         lowBytes(f.cmdNumber, 2) + payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Fields f{};
  f.status = in.ConsumeIntegral<std::int64_t>();
  f.cmdID = in.ConsumeIntegral<std::int64_t>();
  f.dest = in.ConsumeIntegral<std::int64_t>();
  f.cmdNumber = in.ConsumeIntegral<std::int64_t>();
  const Text uuid = makeText(in, 20);  // up to 80 bytes: short, whole and cut uuids

  if (in.ConsumeBool()) {
    const Text text = makeText(in, 64);
    const fuzz::TightCopy bytes(text.bytes);
    checkFrames(f, bytes.View(), text.payload, uuid);
  } else {
    // A negative length, which no caller passes, gives no payload rather than a huge one.
    const structs::OrvProtocolMessageToClient number{in.ConsumeIntegral<std::int64_t>(),
                                                     in.ConsumeIntegralInRange<std::int64_t>(-8, 80)};
    checkFrames(f, number, numberPayload(number), uuid);
  }
  return 0;
}
