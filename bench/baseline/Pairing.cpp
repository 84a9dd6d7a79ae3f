/*
 * Keeps the current connection of each player's two pages and of the proxy, and forwards frames
 * between them. A frame is decoded, its target looked up under the lock, and a re-encoded copy
 * sent after the lock is released. Frames too short to decode are dropped. A missing page is
 * reported to the sender, a missing proxy is not.
 */
#include "baseline/Pairing.h"

#include <string_view>

#include "common/players.h"

namespace bench::baseline {

namespace {

// Only a view: the characters must stay alive until an encoder has copied them.
wire::Bytes text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::string toPage(std::uint8_t status, std::uint8_t cmdID, std::uint16_t cmdNumber, wire::Bytes args) {
  std::string out(wire::toPageHeaderSize + args.size(), '\0');
  wire::EncodeToPageFrame(reinterpret_cast<std::uint8_t*>(out.data()), {status, cmdID, cmdNumber, args});
  return out;
}

std::string game(const wire::GameFrame& frame) {
  std::string out(wire::gameHeaderSize + frame.args.size(), '\0');
  wire::EncodeGameFrame(reinterpret_cast<std::uint8_t*>(out.data()), frame);
  return out;
}

}  // namespace

void Pairing::Attach(const Identity& who, const PeerPtr& peer) {
  std::lock_guard lock(mu_);
  switch (who.kind) {
    case Identity::Voice: pages_[who.index].voice = peer; break;
    case Identity::Mobile: pages_[who.index].mobile = peer; break;
    case Identity::GameServer:
      // Other game servers aren't recorded; a frame gets back to them only through the sender
      // given to FromGameServer.
      if (who.proxy) proxy_ = peer;
      break;
  }
}

void Pairing::Detach(const Identity& who, const Peer* peer) {
  PeerPtr notify;
  {
    std::lock_guard lock(mu_);
    if (who.kind == Identity::GameServer) {
      if (proxy_.get() == peer) proxy_.reset();
      return;
    }
    auto it = pages_.find(who.index);
    if (it == pages_.end()) return;
    PeerPtr& slot = who.kind == Identity::Voice ? it->second.voice : it->second.mobile;
    // A page that reconnected has already replaced this pointer, so the late end of its old
    // connection must neither clear the new one nor tell the proxy.
    if (slot.get() != peer) return;
    slot.reset();
    if (!it->second.voice && !it->second.mobile) pages_.erase(it);
    notify = proxy_;
  }
  if (!notify) return;
  const std::string uuid = players::Uuid(who.index);
  notify->Send(game({wire::statusNotice, 1, wire::destVoice, uuid, wire::cmdWebSocketClosed,
                     text(who.kind == Identity::Voice ? "2" : "1")}));
}

PeerPtr Pairing::page(std::uint32_t index, bool voice) {
  std::lock_guard lock(mu_);
  auto it = pages_.find(index);
  if (it == pages_.end()) return nullptr;
  return voice ? it->second.voice : it->second.mobile;
}

PeerPtr Pairing::proxy() {
  std::lock_guard lock(mu_);
  return proxy_;
}

void Pairing::FromPage(const Identity& who, const PeerPtr& sender, wire::Bytes message) {
  auto frame = wire::DecodePageFrame(message);
  if (!frame) return;
  const bool fromVoice = who.kind == Identity::Voice;
  if (frame->dest == wire::destBackend) {
    if (frame->status == wire::statusRequest)
      sender->Send(toPage(wire::statusReply, frame->cmdID, frame->cmdNumber, text(fromVoice ? "vdefault" : "mdefault")));
    return;
  }
  if (frame->dest == wire::destProxy) {
    if (auto target = proxy()) {
      const std::string uuid = players::Uuid(who.index);
      target->Send(game({frame->status, frame->cmdID, frame->dest, uuid, frame->cmdNumber, frame->args}));
    }
    return;
  }
  // A page reaches only its own player's other page: from voice, destMobile passes, while
  // destVoice or an unknown destination is dropped.
  const bool toOther = fromVoice ? frame->dest == wire::destMobile : frame->dest == wire::destVoice;
  if (!toOther) return;
  if (auto target = page(who.index, !fromVoice)) {
    // Voice to mobile goes out as a reply and mobile to voice as a notice; the status the page
    // sent isn't passed on.
    target->Send(toPage(fromVoice ? wire::statusReply : wire::statusNotice, frame->cmdID, frame->cmdNumber, frame->args));
  } else {
    sender->Send(toPage(wire::statusNotice, fromVoice ? wire::cmdIDMobileMissing : wire::cmdIDVoiceMissing,
                        frame->cmdNumber, {}));
  }
}

void Pairing::FromGameServer(const PeerPtr& sender, wire::Bytes message) {
  auto frame = wire::DecodeGameFrame(message);
  if (!frame) return;
  switch (frame->dest) {
    case wire::destBackend:
      if (frame->status == wire::statusRequest)
        sender->Send(game({wire::statusReply, frame->cmdID, wire::destNone, frame->uuid, frame->cmdNumber, text("default")}));
      return;
    case wire::destVoice:
    case wire::destMobile: {
      // A uuid without the bench prefix or a valid number after it gives no index and is handled
      // like an absent page.
      auto index = players::IndexOfUuid(frame->uuid);
      PeerPtr target = index ? page(*index, frame->dest == wire::destVoice) : nullptr;
      if (target) {
        // A page frame has one byte for the command id, so only the low 8 bits of the game
        // server's 32-bit id are kept: 0x101 arrives as 1.
        target->Send(toPage(frame->status, static_cast<std::uint8_t>(frame->cmdID), frame->cmdNumber, frame->args));
      } else {
        // The copy still views the sender's message; game() copies the bytes out before this
        // returns.
        auto back = *frame;
        back.status = wire::statusUnreachable;
        sender->Send(game(back));
      }
      return;
    }
    case wire::destProxy:
      if (auto target = proxy()) target->Send(game(*frame));
      return;
    default:
      return;
  }
}

}  // namespace bench::baseline
