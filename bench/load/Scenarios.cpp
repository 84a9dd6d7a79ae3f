/*
 * Runs the load scenarios on clients that are already connected and returns their figures. The two
 * throughput scenarios differ only in the meter, the running flag and the first frames they pass
 * to a common measuring routine, which warms up, opens the window, closes it and drains. The
 * disconnect scenario closes voice pages one by one and times each notice through a per-player
 * slot, where zero means not yet arrived. The calling thread drives it all and hands the waiting
 * to the I/O threads.
 */
#include "load/Scenarios.h"

#include <algorithm>
#include <functional>

#include "load/Options.h"
#include "load/ProcStats.h"
#include "load/Sync.h"
#include "load/Traffic.h"
#include "load/WsClient.h"

namespace bench::load {

namespace {

namespace asio = boost::asio;

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

/// Waits until every sent frame of `meter` has arrived, or `limit` has passed.
asio::awaitable<void> drain(const Meter& meter, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // Totals are read afresh every 10 ms; frames still missing at the limit are left for the
    // caller to count.
    auto t = meter.Collect();
    if (t.received >= t.sent) co_return;
    co_await Pause(std::chrono::milliseconds(10));
  }
}

/// Starts a flow with `start`, lets it warm up, measures it for the duration, then stops it.
FlowResult measure(Setup& s, Meter& meter, std::atomic<bool>& running, const std::function<void()>& start) {
  const Options& o = s.options;
  auto bounces = [&s] { return s.traffic.missing.load() + s.traffic.unreachable.load(); };
  // The counters run on across scenarios, so only the growth since here belongs to this flow,
  // warm-up and drain included.
  const std::uint64_t bounced0 = bounces();
  running = true;
  start();
  RunOnIo(s.io, Pause(seconds(o.warmup)));

  // CPU is read just outside the window on both sides; 2 CPU seconds over a 10 s window give 0.20.
  const double client0 = CpuSeconds(0).value_or(0);
  const auto server0 = o.serverPid ? CpuSeconds(o.serverPid) : std::nullopt;
  const auto t0 = Clock::now();
  meter.Measure(true);
  RunOnIo(s.io, Pause(seconds(o.duration)));
  meter.Measure(false);
  const auto t1 = Clock::now();
  const double client1 = CpuSeconds(0).value_or(0);
  const auto server1 = o.serverPid ? CpuSeconds(o.serverPid) : std::nullopt;
  // Stopping comes before the drain, which waits at most 3 s for the frames still under way.
  running = false;
  RunOnIo(s.io, drain(meter, std::chrono::seconds(3)));

  FlowResult r;
  auto totals = meter.Collect();
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.delivered = totals.measured;
  r.framesPerSecond = static_cast<double>(r.delivered) / r.seconds;
  r.p50Ns = totals.latency->ValueAt(0.50);
  r.p99Ns = totals.latency->ValueAt(0.99);
  r.p999Ns = totals.latency->ValueAt(0.999);
  r.maxNs = totals.latency->Max();
  // Unsigned counts: without the test, more received than sent would wrap to a huge number.
  r.undelivered = totals.sent > totals.received ? totals.sent - totals.received : 0;
  r.bounced = bounces() - bounced0;
  r.clientCpu = (client1 - client0) / r.seconds;
  if (server0 && server1) r.serverCpu = (*server1 - *server0) / r.seconds;
  return r;
}

}  // namespace

FlowResult RunRelay(Setup& s, Population& pop) {
  return measure(s, s.traffic.relay, s.traffic.relaying, [&] {
    for (auto& voice : pop.voice) voice->Enqueue(0, s.options.inflight);
  });
}

FlowResult RunFanout(Setup& s, Population& pop) {
  return measure(s, s.traffic.fanout, s.traffic.fanningOut, [&] {
    for (std::uint32_t j = 0; j < pop.voice.size(); ++j) pop.proxy->Enqueue(pop.first + j, s.options.inflight);
  });
}

DisconnectResult RunDisconnect(Setup& s, Population& pop, std::uint32_t count) {
  DisconnectResult result;
  // `count` must not exceed the number of voice pages. Samples start in the middle of equal
  // shares: 4 of 1000 give 125, 375, 625 and 875. A count of zero gives no samples, so nothing is
  // divided by zero.
  const std::uint32_t samples = std::min(s.options.samples, count);
  for (std::uint32_t k = 0; k < samples; ++k) {
    // Spread over the population, so that no sample sits at an end of a table;
    // a page that an earlier round closed is passed over.
    std::uint32_t j = static_cast<std::uint32_t>((std::uint64_t{k} * count + count / 2) / samples);
    while (j < count && pop.voice[j]->Ended()) ++j;
    // Later samples start further on, so they would find no open page either; the result then just
    // holds fewer samples.
    if (j == count) break;
    const std::uint32_t index = pop.first + j;
    auto& arrived = s.traffic.noticeAt[index];
    // The slot must be cleared before the close, or a quick notice could be wiped out and counted
    // as a timeout.
    arrived.store(0);
    const std::uint64_t closedAt = NowNs();
    pop.voice[j]->Close(true);
    RunOnIo(s.io, [](Traffic& traffic, std::atomic<std::uint64_t>& at) -> asio::awaitable<void> {
      // The event is shared by all players, so each wake-up checks this player's own slot again,
      // for 10 s in all.
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (at.load() == 0 && Clock::now() < deadline) co_await traffic.notice.Wait(deadline - Clock::now());
    }(s.traffic, arrived));
    const std::uint64_t at = arrived.load();
    if (at == 0) {
      ++result.timeouts;
    } else {
      result.millis.push_back(static_cast<double>(at - closedAt) / 1e6);
    }
  }
  return result;
}

}  // namespace bench::load
