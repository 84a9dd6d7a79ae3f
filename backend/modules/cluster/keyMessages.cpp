/*
 * Decodes one message from a key's subject and passes what it holds to the sink, which makes the
 * decisions and does the work. Bytes that do not decode and probe answers return an error without
 * the sink being called.
 */
#include "modules/cluster/keyMessages.h"

#include <variant>

namespace cluster {

errors::Error HandleKeyMessage(std::string_view payload, std::string_view reply, KeyMessageSink& sink) {
  auto [envelope, err] = Decode(payload);
  if (err) return err;
  if (auto* frame = std::get_if<Frame>(&envelope)) {
    if (sink.MayDeliver(1)) sink.Deliver(std::move(*frame));
  } else if (auto* batch = std::get_if<Frames>(&envelope)) {
    // Asked once for the whole batch, before any frame is moved out; a refusal here is not an
    // error.
    if (!sink.MayDeliver(batch->frames.size())) return errors::Error();
    for (Frame& f : batch->frames) sink.Deliver(std::move(f));
  } else if (std::holds_alternative<Probe>(envelope)) {
    // A probe without a reply subject asks nobody.
    if (!reply.empty()) sink.Answer(reply, Encode(sink.Holds() ? Envelope{Held{}} : Envelope{NotHeld{}}));
  } else if (auto* claim = std::get_if<Claim>(&envelope)) {
    sink.Claimed(std::move(claim->stamp));
  } else {
    return errors::Error("cluster envelope: a probe's answer on a key's subject");
  }
  return errors::Error();
}

}  // namespace cluster
