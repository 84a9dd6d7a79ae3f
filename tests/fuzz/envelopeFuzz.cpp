// The cluster's envelope (cluster::Decode and the encoders): Decode reads every byte that arrives
// from the engine, another node's or anyone's who may publish on the relay's subjects. For any
// bytes the target checks
//   - Decode reads only its input (a heap block of exactly its size) and is a pure function of it;
//   - what it accepts is exactly what the encoders write: Encode of the envelope gives the input
//     back byte for byte, so no two payloads decode to one envelope and nothing an encoder cannot
//     write is accepted; a batch written frame by frame with AppendBatchedFrame is that payload too;
//   - an accepted envelope keeps the rules the node relies on: a logger id in range, a batch of at
//     least one frame whose messages are the input's bytes in order, a claim's node a valid name
//     and its time from 0 up to (not including) the year 10000, so that the clock it raises
//     cannot overflow;
//   - a refusal's text starts "cluster envelope: ".
// The same bytes are read a second time as an envelope to build (below), which must survive
// Encode and Decode unchanged.
//
// Building: the first byte picks the kind (of six) and, for a frame, its logger; a batch's frames
// are cut from the rest at each 0xFE byte, each taking its logger from its first byte; a claim
// takes 8 bytes of time (the top bit cleared, so that it lies in the accepted range when small
// enough, and is refused when not), 4 of counter, and the rest as its node, characters outside a
// node name's alphabet made '-' and cut to 64.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzzSupport.h"
#include "modules/cluster/envelope.h"
#include "modules/cluster/subjects.h"

namespace {

using namespace cluster;

constexpr std::int64_t year10000Ms = 253402300800000;

void checkDecoded(std::string_view input) {
  const fuzz::TightCopy tight(input);
  const auto [envelope, err] = Decode(tight.View());
  const auto [again, againErr] = Decode(tight.View());
  FUZZ_CHECK(static_cast<bool>(err) == static_cast<bool>(againErr) && err.Text() == againErr.Text());
  if (err) {
    FUZZ_CHECK(err.Text().rfind("cluster envelope: ", 0) == 0);
    return;
  }
  FUZZ_CHECK(envelope == again);
  FUZZ_CHECK(Encode(envelope) == input);
  if (const auto* frame = std::get_if<Frame>(&envelope)) {
    FUZZ_CHECK(static_cast<unsigned>(frame->logger) <= static_cast<unsigned>(RouteLogger::Minecraft));
    FUZZ_CHECK(frame->message == input.substr(2));
  } else if (const auto* batch = std::get_if<Frames>(&envelope)) {
    FUZZ_CHECK(!batch->frames.empty());
    std::string rebuilt(1, 'B');
    std::size_t at = 1;
    for (const Frame& f : batch->frames) {
      FUZZ_CHECK(static_cast<unsigned>(f.logger) <= static_cast<unsigned>(RouteLogger::Minecraft));
      FUZZ_CHECK(input.substr(at + 5, f.message.size()) == f.message);
      at += 5 + f.message.size();
      AppendBatchedFrame(f.logger, f.message, rebuilt);
    }
    FUZZ_CHECK(at == input.size() && rebuilt == input);
  } else if (const auto* claim = std::get_if<Claim>(&envelope)) {
    FUZZ_CHECK(ValidNodeName(claim->stamp.node));
    FUZZ_CHECK(claim->stamp.wallMs >= 0 && claim->stamp.wallMs < year10000Ms);
  } else {
    FUZZ_CHECK(input.size() == 1);
  }
}

std::uint64_t bigEndian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (unsigned char c : bytes) v = v << 8 | c;
  return v;
}

RouteLogger loggerOf(unsigned char c) { return static_cast<RouteLogger>(c % 4); }

std::string nodeName(std::string_view bytes) {
  std::string out;
  for (char c : bytes.substr(0, 64)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(ok ? c : '-');
  }
  return out.empty() ? "n" : out;
}

Envelope built(std::string_view input) {
  const unsigned char pick = static_cast<unsigned char>(input[0]);
  const std::string_view rest = input.substr(1);
  switch (pick % 6) {
    case 0: return Frame{loggerOf(pick / 6), std::string(rest)};
    case 1: {
      Frames batch;
      std::size_t start = 0;
      while (true) {
        const std::size_t cut = rest.find('\xFE', start);
        const std::string_view piece = rest.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
        batch.frames.push_back(
            Frame{piece.empty() ? RouteLogger::Web : loggerOf(piece[0]), std::string(piece.empty() ? piece : piece.substr(1))});
        if (cut == std::string_view::npos) break;
        start = cut + 1;
      }
      return batch;
    }
    case 2: return Probe{};
    case 3: return Held{};
    case 4: return NotHeld{};
    default: {
      const std::string padded = std::string(rest) + std::string(12, '\0');
      Stamp stamp;
      stamp.wallMs = static_cast<std::int64_t>(bigEndian(std::string_view(padded).substr(0, 8)) & ~(1ull << 63));
      stamp.counter = static_cast<std::uint32_t>(bigEndian(std::string_view(padded).substr(8, 4)));
      stamp.node = nodeName(rest.size() > 12 ? rest.substr(12) : std::string_view());
      return Claim{stamp};
    }
  }
}

void checkRoundTrip(std::string_view input) {
  const Envelope envelope = built(input);
  const auto [decoded, err] = Decode(Encode(envelope));
  const auto* claim = std::get_if<Claim>(&envelope);
  if (claim != nullptr && claim->stamp.wallMs >= year10000Ms) {
    FUZZ_CHECK(static_cast<bool>(err));
    return;
  }
  FUZZ_CHECK(!err);
  FUZZ_CHECK(decoded == envelope);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  checkDecoded(input);
  if (!input.empty()) checkRoundTrip(input);
  return 0;
}
