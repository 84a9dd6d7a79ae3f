#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/wire.h"
#include "load/Meter.h"
#include "load/pacing.h"
#include "load/sync.h"

namespace bench::load {

class WsClient;

/// What the clients do with frames: the frames each one builds, and how each
/// accounts for what it receives. One instance serves every client of a run;
/// the scenarios start and stop the flows and read the counters.
class Traffic {
 public:
  /// `stuckFrameSize`: the size of the frames that a stuck pair's mobile page sends.
  Traffic(boost::asio::io_context& io, std::uint32_t players, std::uint32_t inflight, std::size_t stuckFrameSize);

  /// Player `index`'s pages: the voice page sends relay frames to the mobile page
  /// (which asks it for the next one on each arrival) and receives fanout frames from
  /// the proxy. `mobile` and `proxy` may be null when the run has none. `relayCrosses` and
  /// `fanoutCrosses`: the mobile page, or the proxy, is on another node than the voice page.
  void WirePages(std::uint32_t index, WsClient& voice, WsClient* mobile, WsClient* proxy, bool relayCrosses = false,
                 bool fanoutCrosses = false);
  /// Player `index` as a stuck pair: the voice page never reads (its receive buffer is
  /// `receiveBuffer` bytes) and the mobile page sends it large frames (destination 2),
  /// up to `backlog` of them waiting in the client, and notes when the server answers
  /// that the voice page is gone.
  void WireStuckPair(std::uint32_t index, WsClient& voice, WsClient& mobile, int receiveBuffer, std::size_t backlog);
  /// The proxy sends fanout frames, counts status-14 answers and notes disconnection notices.
  void WireProxy(WsClient& proxy);

  /// Paces the relay from `startNs` (NowNs) on: the voice pages' frames are then tickets
  /// of `schedule`'s slots and carry their slot's due time, not their write time, and an
  /// arrival frees a place in its page's window instead of asking for the next frame.
  /// Called before the paced pages are sent anything.
  void Pace(const PaceSchedule& schedule, std::uint64_t startNs);
  /// Player `index`'s window of relay frames out (paced relay).
  PaceWindow& Window(std::uint32_t index) { return windows_[index]; }

  /// The probe requests: a page's and a game server's, to destination 1.
  static wire::Bytes PageProbe();
  static wire::Bytes GameProbe();

  Meter relay;
  Meter fanout;
  /// While set, each arrival asks for the next frame, keeping the in-flight count.
  std::atomic<bool> relaying{false};
  std::atomic<bool> fanningOut{false};

  /// When the disconnection notice for each player arrived (ns, 0 = not yet), and a wake-up for the waiter.
  std::vector<std::atomic<std::uint64_t>> noticeAt;
  Event notice;

  std::atomic<std::uint64_t> unreachable{0};  ///< status-14 answers to the proxy
  std::atomic<std::uint64_t> missing{0};      ///< "other page not connected" notices to a voice page

  std::atomic<std::uint64_t> stuckSent{0};       ///< frames that stuck pairs' mobile pages sent
  /// Per player: the server told the mobile page that its voice page is not connected.
  std::vector<std::atomic<bool>> voiceGone;

 private:
  std::vector<std::string> uuids_;
  std::uint32_t inflight_;
  std::deque<PaceWindow> windows_;  ///< per player (a deque: the windows cannot move)
  std::optional<PaceSchedule> pace_;
  std::uint64_t paceStartNs_ = 0;
  std::atomic<bool> paced_{false};  ///< publishes pace_ and paceStartNs_ to the I/O threads
  std::vector<std::uint8_t> stuckFrame_;
};

}  // namespace bench::load
