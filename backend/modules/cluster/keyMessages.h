#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "modules/cluster/HybridClock.h"
#include "modules/cluster/envelope.h"
#include "platform/errors/Error.h"

namespace cluster {

/// What a message on the subject of a key held here may ask of the node.
class KeyMessageSink {
 public:
  virtual ~KeyMessageSink() = default;
  /// Whether the frames of a message (`frames` of them: one, or a batch's) may be delivered now;
  /// when not, the sink counts each of them dropped and none is delivered.
  virtual bool MayDeliver(std::size_t frames) = 0;
  /// A frame for the key, to its connection here.
  virtual void Deliver(Frame&& frame) = 0;
  /// Whether a connection here holds the key: a probe's question.
  virtual bool Holds() = 0;
  /// Publishes a probe's answer on the reply subject it came with.
  virtual void Answer(std::string_view reply, const std::string& answer) = 0;
  /// Another node's claim on the key, for the node to decide.
  virtual void Claimed(Stamp&& stamp) = 0;
};

/// Handles one message on a key's subject. Its bytes are whatever the engine delivered there
/// (another node's, or anyone's who may publish on the subject), so they are decoded as untrusted
/// input and only what a key's subject carries is done: a frame delivered, a batch's frames
/// delivered in order (neither while the sink says frames may not be delivered), a probe answered ("H" or "N") when it has a reply subject, a claim handed
/// on. Anything else (bytes that do not decode, a probe's answer) is refused: nothing is done, and
/// the error says why.
errors::Error HandleKeyMessage(std::string_view payload, std::string_view reply, KeyMessageSink& sink);

}  // namespace cluster
