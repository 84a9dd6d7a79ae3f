/*
 * Turns an Envelope into the bytes one node publishes and turns received bytes back into an
 * Envelope. Encode visits the variant with Encoder, which writes a kind byte and then that kind's
 * fields; Decode switches on the same byte and hands batches and claims to their own parsers. Both
 * directions share the head sizes and the big-endian helpers, so a change of layout has to be made
 * on both sides. Encoding validates nothing, while decoding checks sizes before it reads and
 * answers malformed input with an error.
 */
#include "modules/cluster/envelope.h"

#include "modules/cluster/subjects.h"

namespace cluster {
namespace {

// 'C', then the wall milliseconds (8 bytes) and the counter (4 bytes), big-endian, then the node.
constexpr std::size_t claimHead = 1 + 8 + 4;
// The highest id Decode accepts: a logger added after Minecraft must move this too, or its frames
// are refused.
constexpr std::uint8_t lastLogger = static_cast<std::uint8_t>(RouteLogger::Minecraft);
// A batched frame's head: its logger id, then its length (4 bytes, big-endian).
constexpr std::size_t batchedHead = 1 + 4;
// 10000-01-01T00:00:00Z in milliseconds since the epoch: a claim's time lies before it.
constexpr std::int64_t lastWallMs = 253402300800000;

// Writes the low bytes of v, highest first, and drops what lies above them: 258 in 4 bytes becomes
// 00 00 01 02.
void putBigEndian(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads without a bounds check, so callers first make sure that at + bytes lies within the input.
// The cast to unsigned char keeps a byte such as 0xFF from being sign-extended over the bytes
// before it.
std::uint64_t getBigEndian(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(in[at + i]);
  return v;
}

errors::Result<Envelope> refuse(std::string why) {
  return {Envelope{}, errors::Error("cluster envelope: " + why)};
}

struct Encoder {
  std::string operator()(const Frame& f) const {
    std::string out;
    out.reserve(2 + f.message.size());
    out.push_back('F');
    out.push_back(static_cast<char>(f.logger));
    out += f.message;
    return out;
  }
  std::string operator()(const Frames& b) const {
    std::string out(1, 'B');
    for (const Frame& f : b.frames) AppendBatchedFrame(f.logger, f.message, out);
    return out;
  }
  std::string operator()(const Probe&) const { return "Q"; }
  std::string operator()(const Held&) const { return "H"; }
  std::string operator()(const NotHeld&) const { return "N"; }
  std::string operator()(const Claim& c) const {
    std::string out;
    out.reserve(claimHead + c.stamp.node.size());
    out.push_back('C');
    putBigEndian(out, static_cast<std::uint64_t>(c.stamp.wallMs), 8);
    putBigEndian(out, c.stamp.counter, 4);
    // The node name has no length of its own, it is whatever follows the head, so it must stay the
    // last field.
    out += c.stamp.node;
    return out;
  }
};

}  // namespace

const logger::Logger& LoggerOf(RouteLogger id) {
  switch (id) {
    case RouteLogger::Web: return logger::Web;
    case RouteLogger::WebVoice: return logger::WebVoice;
    case RouteLogger::WebMobile: return logger::WebMobile;
    // Leaves the switch so that the return below also covers a value outside the enum.
    case RouteLogger::Minecraft: break;
  }
  return logger::Minecraft;
}

namespace {

// Walks the frames from just after the kind byte. For 'B', id 0, length 2 and "hi" (8 bytes), at
// goes from 1 to 6 past the head and to 8 past the message, which ends the loop.
errors::Result<Envelope> decodeBatch(std::string_view payload) {
  Frames batch;
  std::size_t at = 1;
  while (at < payload.size()) {
    if (payload.size() - at < batchedHead) return refuse("batch cut inside a frame's head");
    const auto logger = static_cast<std::uint8_t>(payload[at]);
    if (logger > lastLogger) return refuse("batched frame with logger id " + std::to_string(logger));
    const std::uint64_t length = getBigEndian(payload, at + 1, 4);
    at += batchedHead;
    // Compared with the bytes that are left, which cannot wrap because at never passes the end
    // here. A length of 0 is accepted as an empty message.
    if (length > payload.size() - at) return refuse("batched frame of " + std::to_string(length) + " bytes past the end");
    batch.frames.push_back(Frame{static_cast<RouteLogger>(logger), std::string(payload.substr(at, length))});
    at += length;
  }
  if (batch.frames.empty()) return refuse("batch without a frame");
  return {std::move(batch), errors::Error()};
}

errors::Result<Envelope> decodeClaim(std::string_view payload) {
  // The head takes 13 bytes, so a claim of exactly 13 has no node name; the shortest one that
  // passes has 14.
  if (payload.size() <= claimHead) return refuse("claim of " + std::to_string(payload.size()) + " bytes");
  Stamp stamp;
  stamp.wallMs = static_cast<std::int64_t>(getBigEndian(payload, 1, 8));
  stamp.counter = static_cast<std::uint32_t>(getBigEndian(payload, 9, 4));
  stamp.node = std::string(payload.substr(claimHead));
  if (stamp.wallMs < 0) return refuse("claim with a negative time");
  // A stamp raises the clock of every node that sees it: one from past the year 9999 would leave
  // its counter's carry (HybridClock::Now) no room, and the clock would overflow.
  if (stamp.wallMs >= lastWallMs) return refuse("claim from past the year 9999");
  if (!ValidNodeName(stamp.node)) return refuse("claim from an invalid node name");
  return {Claim{std::move(stamp)}, errors::Error()};
}

}  // namespace

std::string Encode(const Envelope& envelope) { return std::visit(Encoder{}, envelope); }

// Encoder builds its batches with this too, so a batch grown in place and an encoded Frames have
// the same bytes.
void AppendBatchedFrame(RouteLogger logger, std::string_view message, std::string& out) {
  out.push_back(static_cast<char>(logger));
  putBigEndian(out, message.size(), 4);
  out += message;
}

errors::Result<Envelope> Decode(std::string_view payload) {
  if (payload.empty()) return refuse("empty payload");
  const char kind = payload[0];
  switch (kind) {
    case 'F': {
      if (payload.size() < 2) return refuse("frame without a logger id");
      const auto logger = static_cast<std::uint8_t>(payload[1]);
      if (logger > lastLogger) return refuse("frame with logger id " + std::to_string(logger));
      return {Frame{static_cast<RouteLogger>(logger), std::string(payload.substr(2))}, errors::Error()};
    }
    case 'B':
      return decodeBatch(payload);
    case 'Q':
    case 'H':
    case 'N': {
      // These kinds carry nothing, so even one trailing byte makes the payload invalid.
      if (payload.size() != 1) return refuse(std::string(1, kind) + " with " + std::to_string(payload.size() - 1) + " bytes after it");
      if (kind == 'Q') return {Probe{}, errors::Error()};
      if (kind == 'H') return {Held{}, errors::Error()};
      return {NotHeld{}, errors::Error()};
    }
    case 'C':
      return decodeClaim(payload);
    default:
      // Through unsigned char, byte 0xFF is reported as 255 and not as a negative number.
      return refuse("unknown kind byte " + std::to_string(static_cast<unsigned char>(kind)));
  }
}

}  // namespace cluster
