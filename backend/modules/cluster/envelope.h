#pragma once

#include "modules/logger/logger.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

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
using Envelope = std::variant<Frame, Probe, Held, NotHeld, Claim>;

/// The payload for an envelope. A claim's node must be a valid node name.
std::string Encode(const Envelope& envelope);
/// The envelope a payload holds, or an error naming what is wrong with it: an unknown kind, a
/// logger id out of range, a short or overlong payload, a claim whose node is not a valid name.
/// A pure function of the bytes, for any bytes.
errors::Result<Envelope> Decode(std::string_view payload);

}  // namespace cluster
