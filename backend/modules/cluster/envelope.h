#pragma once

#include "modules/logger/logger.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "modules/cluster/HybridClock.h"
#include "platform/errors/Error.h"

namespace cluster {

/// Which of the route's loggers a frame's receiving node warns on when the destination left
/// meanwhile; the same line the sender's node would have written for a failed write.
enum class RouteLogger : std::uint8_t { Web = 0, WebVoice = 1, WebMobile = 2, Minecraft = 3 };

/// The logger a route id stands for.
const logger::Logger& LoggerOf(RouteLogger id);

/// 'F': the exact WebSocket message the destination must receive, encoded by the sender.
struct Frame {
  RouteLogger logger = RouteLogger::Web;
  std::string message;
  bool operator==(const Frame&) const = default;
};
/// 'B': several frames for one key, in the order they were sent: what one pass of a thread sent
/// to that key, so that the engine, the library and the receiving node handle one message for
/// them. Each is its logger id, its length (4 bytes, big-endian) and its message.
struct Frames {
  std::vector<Frame> frames;
  bool operator==(const Frames&) const = default;
};
/// 'Q': does the receiver hold the key? Answered on the probe's reply subject.
struct Probe {
  bool operator==(const Probe&) const = default;
};
/// 'H' / 'N': the answer to a probe.
struct Held {
  bool operator==(const Held&) const = default;
};
struct NotHeld {
  bool operator==(const NotHeld&) const = default;
};
/// 'C': a node attached the key at this stamp (the stamp names the node).
struct Claim {
  Stamp stamp;
  bool operator==(const Claim&) const = default;
};

/// What crosses between nodes: one kind byte, then what that kind carries. No NATS headers.
using Envelope = std::variant<Frame, Frames, Probe, Held, NotHeld, Claim>;

/// The payload for an envelope. A claim's node must be a valid node name.
std::string Encode(const Envelope& envelope);
/// Appends one frame of a 'B' payload (after its kind byte) to out: the batch is built in place.
void AppendBatchedFrame(RouteLogger logger, std::string_view message, std::string& out);
/// The envelope a payload holds, or an error naming what is wrong with it: an unknown kind, a
/// logger id out of range, a short or overlong payload, a batch whose lengths do not add up to it
/// or that holds no frame, a claim whose node is not a valid name or whose time is below 0 or
/// past the year 9999.
/// A pure function of the bytes, for any bytes.
errors::Result<Envelope> Decode(std::string_view payload);

}  // namespace cluster
