#include "load/Traffic.h"

#include <array>
#include <cstring>

#include "common/players.h"
#include "load/WsClient.h"

namespace bench::load {

namespace {

constexpr std::uint8_t relayCmdID = 7;
constexpr std::uint8_t fanoutCmdID = 9;
constexpr std::uint8_t stuckCmdID = 11;
constexpr std::uint16_t benchCmdNumber = 4242;  // not a command of the backend's: forwarded as is
using wire::stampSize;

/// The send time, stamped as late as possible: into the write buffer just before the write.
std::array<std::uint8_t, stampSize> stamp() {
  std::array<std::uint8_t, stampSize> bytes;
  wire::PutStamp(bytes.data(), NowNs());
  return bytes;
}

// Callers check first that `args` holds at least stampSize bytes. A send time of 100 read back at
// 90 gives 0, where the plain unsigned subtraction would wrap to almost 2^64.
std::uint64_t latencyOf(wire::Bytes args) {
  const std::uint64_t sent = wire::GetStamp(args.data());
  const std::uint64_t now = NowNs();
  return now > sent ? now - sent : 0;
}

}  // namespace

Traffic::Traffic(boost::asio::io_context& io, std::uint32_t players, std::uint32_t inflight, std::size_t stuckFrameSize)
    : noticeAt(players), notice(io), voiceGone(players), inflight_(inflight) {
  uuids_.reserve(players);
  for (std::uint32_t i = 0; i < players; ++i) windows_.emplace_back(inflight);
  for (std::uint32_t i = 0; i < players; ++i) uuids_.push_back(players::Uuid(i));
  // Printable filler: it passes the backend's text re-encoding of `args` unchanged.
  const std::vector<std::uint8_t> args(stuckFrameSize > wire::pageHeaderSize ? stuckFrameSize - wire::pageHeaderSize : 0,
                                       'x');
  stuckFrame_.resize(wire::pageHeaderSize + args.size());
  wire::EncodePageFrame(stuckFrame_.data(), {wire::statusNotice, stuckCmdID, wire::destVoice, benchCmdNumber, args});
}

void Traffic::Pace(const PaceSchedule& schedule, std::uint64_t startNs) {
  pace_ = schedule;
  paceStartNs_ = startNs;
  paced_.store(true, std::memory_order_release);
}

wire::Bytes Traffic::PageProbe() {
  // Built once and kept in static storage, so the returned bytes stay valid while Open carries
  // them across its suspensions.
  static const auto frame = [] {
    std::array<std::uint8_t, wire::pageHeaderSize> out{};
    wire::EncodePageFrame(out.data(), {wire::statusRequest, WsClient::probeCmdID, wire::destBackend, 1, {}});
    return out;
  }();
  return frame;
}

wire::Bytes Traffic::GameProbe() {
  static const auto frame = [] {
    std::array<std::uint8_t, wire::gameHeaderSize> out{};
    wire::EncodeGameFrame(out.data(), {wire::statusRequest, WsClient::probeCmdID, wire::destBackend, "", 99, {}});
    return out;
  }();
  return frame;
}

void Traffic::WirePages(std::uint32_t index, WsClient& voice, WsClient* mobile, WsClient* proxy, bool relayCrosses,
                        bool fanoutCrosses) {
  voice.SetFiller(
      [this](std::uint32_t ticket, std::uint8_t* out) {
        relay.Sent();
        auto ts = stamp();
        // Paced: from the frame's due time, so that a sender or a client thread that fell
        // behind adds its delay to the latency rather than hiding it.
        if (paced_.load(std::memory_order_acquire)) wire::PutStamp(ts.data(), paceStartNs_ + pace_->SlotDueNs(ticket));
        return wire::EncodePageFrame(out, {wire::statusNotice, relayCmdID, wire::destMobile, benchCmdNumber, ts});
      },
      inflight_);
  voice.SetHandler([this, index, proxy, fanoutCrosses](wire::Bytes message) {
    auto frame = wire::DecodeToPageFrame(message);
    if (!frame) return;
    if (frame->status == wire::statusNotice && frame->cmdID == fanoutCmdID && frame->args.size() >= stampSize) {
      fanout.Received(latencyOf(frame->args), fanoutCrosses);
      if (proxy && fanningOut.load(std::memory_order_relaxed)) proxy->Enqueue(index);
    } else if (frame->cmdID == wire::cmdIDMobileMissing) {
      missing.fetch_add(1, std::memory_order_relaxed);
    }
  });
  if (!mobile) return;
  mobile->SetHandler([this, index, &voice, relayCrosses](wire::Bytes message) {
    auto frame = wire::DecodeToPageFrame(message);
    if (!frame) return;
    if (frame->status == wire::statusReply && frame->cmdID == relayCmdID && frame->args.size() >= stampSize) {
      relay.Received(latencyOf(frame->args), relayCrosses);
      if (paced_.load(std::memory_order_acquire)) windows_[index].Release();
      else if (relaying.load(std::memory_order_relaxed)) voice.Enqueue(0);
    }
  });
}

void Traffic::WireStuckPair(std::uint32_t index, WsClient& voice, WsClient& mobile, int receiveBuffer,
                            std::size_t backlog) {
  voice.SetStuck(receiveBuffer);
  mobile.SetFiller(
      [this](std::uint32_t, std::uint8_t* out) {
        // Counts frames as they are handed to the write, so one still stuck in a socket buffer is
        // already included.
        stuckSent.fetch_add(1, std::memory_order_relaxed);
        std::memcpy(out, stuckFrame_.data(), stuckFrame_.size());
        return stuckFrame_.size();
      },
      backlog, stuckFrame_.size());
  mobile.SetHandler([this, index](wire::Bytes message) {
    auto frame = wire::DecodeToPageFrame(message);
    if (frame && frame->cmdID == wire::cmdIDVoiceMissing) voiceGone[index].store(true, std::memory_order_relaxed);
  });
}

void Traffic::WireProxy(WsClient& proxy) {
  // The ticket is a player's index and picks the destination uuid. The ring can hold every
  // player's full share at once: 100 players with 4 in flight make 400 tickets.
  proxy.SetFiller(
      [this](std::uint32_t index, std::uint8_t* out) {
        fanout.Sent();
        auto ts = stamp();
        return wire::EncodeGameFrame(out, {wire::statusNotice, fanoutCmdID, wire::destVoice, uuids_[index],
                                           benchCmdNumber, ts});
      },
      static_cast<std::size_t>(uuids_.size()) * inflight_);
  proxy.SetHandler([this](wire::Bytes message) {
    auto frame = wire::DecodeGameFrame(message);
    if (!frame) return;
    if (frame->status == wire::statusUnreachable) {
      unreachable.fetch_add(1, std::memory_order_relaxed);
    } else if (frame->status == wire::statusNotice && frame->dest == wire::destVoice &&
               frame->cmdNumber == wire::cmdWebSocketClosed) {
      auto index = players::IndexOfUuid(frame->uuid);
      // A uuid that maps to no index, or to one beyond this run's players, is ignored, as noticeAt
      // has one slot per player. The time is stored before Set so that a woken waiter finds it.
      if (index && *index < noticeAt.size()) {
        noticeAt[*index].store(NowNs());
        notice.Set();
      }
    }
  });
}

}  // namespace bench::load
