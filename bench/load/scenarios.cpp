#include "load/scenarios.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "load/fatal.h"
#include "load/IoPool.h"
#include "load/Options.h"
#include "load/pacing.h"
#include "load/procStats.h"
#include "load/sync.h"
#include "load/Traffic.h"
#include "load/WsClient.h"

namespace bench::load {

namespace {

namespace asio = boost::asio;

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

constexpr auto watchStep = std::chrono::milliseconds(20);

/// What a flow does besides its frames: started with it, stopped when its measured window
/// ends, and watched (on the coordinator thread) while it runs.
struct FlowHooks {
  std::function<void()> start;
  std::function<void()> stop;
  std::function<void()> watch;
};

/// Waits on the coordinator for `limit`, or until `done` holds when given, calling `watch`
/// (when given) every step.
void waitWatching(Setup& s, Clock::duration limit, const std::function<bool()>& done,
                  const std::function<void()>& watch) {
  if (!done && !watch) {
    RunOnIo(s.io.Shared(), Pause(limit));
    return;
  }
  const auto deadline = Clock::now() + limit;
  for (auto now = Clock::now(); now < deadline && !(done && done()); now = Clock::now()) {
    RunOnIo(s.io.Shared(), Pause(std::min<Clock::duration>(watchStep, deadline - now)));
    if (watch) watch();
  }
}

/// Starts a flow, lets it warm up, measures it for the duration, stops it and waits
/// (bounded) for the frames still on their way.
FlowResult measure(Setup& s, Meter& meter, std::atomic<bool>& running, const FlowHooks& hooks) {
  const Options& o = s.options;
  auto bounces = [&s] { return s.traffic.missing.load() + s.traffic.unreachable.load(); };
  const std::uint64_t bounced0 = bounces();
  // Perf attaches to the server during the warm-up, and counts from the window's start.
  std::optional<SyscallCounter> syscalls;
  if (!o.perf.empty() && o.serverPid) syscalls.emplace(o.perf, o.serverPid);
  running = true;
  hooks.start();
  waitWatching(s, seconds(o.warmup), {}, hooks.watch);
  if (syscalls) syscalls->Enable();

  // The servers (one node or two) and the engine, each read at the window's ends.
  const std::vector<int> pids = {o.serverPid, o.web2 ? o.serverPid2 : 0, o.enginePid};
  // -1: no process to read (none given, or it has gone).
  auto cpuOf = [](int pid) { return pid ? CpuSeconds(pid).value_or(-1) : -1.0; };
  auto readAll = [&] {
    std::vector<double> cpu;
    for (int pid : pids) cpu.push_back(cpuOf(pid));
    return cpu;
  };
  const double client0 = CpuSeconds(0).value_or(0);
  const std::vector<double> cpu0 = readAll();
  const auto busy0 = BusySecondsOfOwnCpus();
  const auto t0 = Clock::now();
  meter.Measure(true);
  waitWatching(s, seconds(o.duration), {}, hooks.watch);
  meter.Measure(false);
  const auto t1 = Clock::now();
  const double client1 = CpuSeconds(0).value_or(0);
  const std::vector<double> cpu1 = readAll();
  const auto busy1 = BusySecondsOfOwnCpus();
  if (syscalls) syscalls->Disable();
  running = false;
  if (hooks.stop) hooks.stop();
  const auto drained = [&meter] {
    auto t = meter.Collect();
    return t.received >= t.sent;
  };
  waitWatching(s, std::chrono::seconds(3), drained, hooks.watch);
  FlowResult r;
  auto totals = meter.Collect();
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.delivered = totals.measured;
  r.crossing = totals.measuredCrossing;
  r.framesPerSecond = static_cast<double>(r.delivered) / r.seconds;
  r.p50Ns = totals.latency->ValueAt(0.50);
  r.p99Ns = totals.latency->ValueAt(0.99);
  r.p999Ns = totals.latency->ValueAt(0.999);
  r.maxNs = totals.latency->Max();
  r.undelivered = totals.sent > totals.received ? totals.sent - totals.received : 0;
  r.skipped = totals.skipped;
  r.bounced = bounces() - bounced0;
  r.clientCpu = (client1 - client0) / r.seconds;
  // CPU seconds of process i in the window; -1 when unknown.
  auto used = [&](std::size_t i) { return cpu0[i] >= 0 && cpu1[i] >= 0 ? cpu1[i] - cpu0[i] : -1.0; };
  const unsigned nodes = o.Nodes();
  double servers = 0;
  for (unsigned n = 0; n < nodes; ++n) {
    const double u = used(n);
    r.nodeCpu[n] = u < 0 ? -1 : u / r.seconds;
    servers = u < 0 || servers < 0 ? -1 : servers + u;
  }
  if (servers >= 0) {
    r.serverCpu = servers / r.seconds;
    if (r.delivered) r.serverMicrosPerFrame = servers * 1e6 / static_cast<double>(r.delivered);
  }
  if (const double engine = used(2); engine >= 0) {
    r.engineCpu = engine / r.seconds;
    if (r.crossing) r.engineMicrosPerCrossingFrame = engine * 1e6 / static_cast<double>(r.crossing);
  }
  if (servers >= 0 && busy0 && busy1) {
    // What the tool, and those of the servers that share its CPUs, used of them: the rest is others'.
    double ours = client1 - client0;
    for (std::size_t i = 0; i < pids.size(); ++i)
      if (used(i) > 0 && SharesOwnCpus(pids[i])) ours += used(i);
    r.otherCpu = std::max(0.0, (*busy1 - *busy0 - ours) / r.seconds);
  }
  if (syscalls) {
    r.serverSyscalls = syscalls->Finish();
    if (!r.serverSyscalls) std::fprintf(stderr, "relayLoad: no system call counts: %s\n", syscalls->Error().c_str());
  }
  return r;
}

/// The server's VmRSS: where it stood and the most it reached while watched.
class RssWatch {
 public:
  explicit RssWatch(int pid) : pid_(pid) {
    if (pid_) peak_ = before_ = ResidentKiB(pid_).value_or(-1);
  }
  void Sample() {
    if (pid_) peak_ = std::max(peak_, ResidentKiB(pid_).value_or(-1));
  }
  long Before() const { return before_; }
  long Peak() const { return peak_; }

 private:
  int pid_;
  long before_ = -1, peak_ = -1;
};

/// Sends each stuck pair's mobile page its share of frames, paced by the clock so that
/// the rate holds whatever the server does (open loop), until `sending` is cleared.
asio::awaitable<void> paceStuckSenders(std::vector<std::shared_ptr<WsClient>> senders, double ratePerSecond,
                                       std::shared_ptr<std::atomic<bool>> sending) {
  const auto start = Clock::now();
  std::uint64_t issued = 0;
  while (sending->load()) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const auto due = static_cast<std::uint64_t>(elapsed * ratePerSecond);
    if (due > issued) {
      for (auto& sender : senders) sender->Enqueue(0, static_cast<std::uint32_t>(due - issued));
      issued = due;
    }
    co_await Pause(std::chrono::milliseconds(5));
  }
}

/// Which stuck pairs the server has cut: a server may close the page that never reads
/// (a bound on its queue), or the page that floods it (a bound on what one page may
/// put in another's queue), which it tells with a close frame.
void countCuts(const Setup& s, const Population& pop, StuckResult& r) {
  for (std::uint32_t j : pop.stuck) {
    const bool voice = s.traffic.voiceGone[pop.first + j].load();
    const bool mobile = pop.mobile[j]->ServerCloseCode() != 0;
    r.voiceClosed += voice;
    r.mobileClosed += mobile;
    r.cut += voice || mobile;
  }
}

/// The voice pages that relay: all but the stuck ones' (j).
std::vector<std::uint32_t> relayingPages(const Population& pop) {
  std::vector<std::uint32_t> pages;
  for (std::uint32_t j = 0; j < pop.voice.size(); ++j)
    if (!std::binary_search(pop.stuck.begin(), pop.stuck.end(), j)) pages.push_back(j);
  return pages;
}

/// Every relaying voice page starts its relay frames.
void startRelay(Setup& s, Population& pop) {
  for (std::uint32_t j : relayingPages(pop)) pop.voice[j]->Enqueue(0, s.options.inflight);
}

/// The longest a paced sender sleeps at once: it sees the flow's end within this.
constexpr auto paceWakeAtLeastEvery = std::chrono::milliseconds(50);

/// Sends page `page` of `schedule` its frames as they come due, on its own context,
/// until `running` is cleared; what comes due while its window is full is counted skipped.
asio::awaitable<void> paceRelay(std::shared_ptr<WsClient> voice, PaceWindow& window, Meter& meter,
                                PaceSchedule schedule, std::uint32_t page, std::uint64_t startNs,
                                const std::atomic<bool>& running) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t next = 0;
  while (running.load(std::memory_order_relaxed)) {
    const std::uint64_t now = NowNs();
    const PaceStep step = PaceDue(schedule, window, page, next, now > startNs ? now - startNs : 0,
                                  [&voice](std::uint64_t slot) { voice->Enqueue(static_cast<std::uint32_t>(slot)); });
    meter.Skipped(step.skipped);
    next = step.next;
    const auto due = Clock::time_point(std::chrono::nanoseconds(startNs + schedule.DueNs(page, next)));
    timer.expires_at(std::min(due, Clock::now() + paceWakeAtLeastEvery));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

/// Starts a sender on each relaying page's context, the pages spread over `rate` frames a second.
void startPacedRelay(Setup& s, Population& pop, double rate) {
  const std::vector<std::uint32_t> pages = relayingPages(pop);
  const PaceSchedule schedule(static_cast<std::uint32_t>(pages.size()), rate);
  // A moment ahead, so that no page starts behind while the senders are being spawned.
  const std::uint64_t startNs = NowNs() + 10'000'000;
  s.traffic.Pace(schedule, startNs);
  for (std::uint32_t page = 0; page < pages.size(); ++page) {
    const std::uint32_t j = pages[page];
    auto& voice = pop.voice[j];
    asio::co_spawn(voice->Context(),
                   paceRelay(voice, s.traffic.Window(pop.first + j), s.traffic.relay, schedule, page, startNs,
                             s.traffic.relaying),
                   TaskEnd{"paced relay sender"});
  }
}

}  // namespace

FlowResult RunRelay(Setup& s, Population& pop) {
  const double rate = s.options.rate;
  FlowResult r = measure(s, s.traffic.relay, s.traffic.relaying, {[&] {
                                                                     if (rate > 0) startPacedRelay(s, pop, rate);
                                                                     else startRelay(s, pop);
                                                                   },
                                                                   {}, {}});
  r.offeredPerSecond = rate;
  return r;
}

FlowResult RunFanout(Setup& s, Population& pop) {
  return measure(s, s.traffic.fanout, s.traffic.fanningOut, {[&] {
                                                                 for (std::uint32_t j = 0; j < pop.voice.size(); ++j)
                                                                   pop.proxy->Enqueue(pop.first + j, s.options.inflight);
                                                               },
                                                               {}, {}});
}

StuckResult RunStuck(Setup& s, Population& pop) {
  std::vector<std::shared_ptr<WsClient>> senders;
  for (std::uint32_t j : pop.stuck) senders.push_back(pop.mobile[j]);
  auto sending = std::make_shared<std::atomic<bool>>(false);
  RssWatch rss(s.options.serverPid);
  const std::uint64_t sent0 = s.traffic.stuckSent.load();
  StuckResult r;
  r.stuck = static_cast<std::uint32_t>(pop.stuck.size());
  r.healthy = measure(s, s.traffic.relay, s.traffic.relaying,
                      {[&] {
                         sending->store(true);
                         asio::co_spawn(s.io.Shared(), paceStuckSenders(senders, s.options.stuckRate, sending),
                                        TaskEnd{"stuck pages' sender"});
                         startRelay(s, pop);
                       },
                       [&] {
                         sending->store(false);
                         countCuts(s, pop, r);
                       },
                       [&] { rss.Sample(); }});
  // Give the server a moment to let go of what the stuck pages cost it.
  waitWatching(s, std::chrono::milliseconds(500), {}, [&] { rss.Sample(); });
  r.rssBeforeKiB = rss.Before();
  r.rssPeakKiB = rss.Peak();
  if (s.options.serverPid) r.rssAfterKiB = ResidentKiB(s.options.serverPid).value_or(-1);
  for (std::uint32_t j : pop.stuck) r.stuckDropped += pop.mobile[j]->Dropped();
  r.stuckSent = s.traffic.stuckSent.load() - sent0;
  return r;
}

DisconnectResult RunDisconnect(Setup& s, Population& pop, std::uint32_t count) {
  DisconnectResult result;
  const std::uint32_t samples = std::min(s.options.samples, count);
  for (std::uint32_t k = 0; k < samples; ++k) {
    // Spread over the population, so that no sample sits at an end of a table;
    // a page that an earlier round closed is passed over.
    // With two nodes the closing page is on the second, the proxy on the first: the notice crosses.
    const std::uint8_t node = s.options.Nodes() - 1;
    std::uint32_t j = SpreadIndex(k, samples, count);
    while (j < count && (pop.voice[j]->Ended() || pop.place[j].voice != node)) ++j;
    if (j == count) break;
    const std::uint32_t index = pop.first + j;
    auto& arrived = s.traffic.noticeAt[index];
    arrived.store(0);
    const std::uint64_t closedAt = NowNs();
    pop.voice[j]->Close(true);
    RunOnIo(s.io.Shared(), [](Traffic& traffic, std::atomic<std::uint64_t>& at, Clock::duration limit) -> asio::awaitable<void> {
      const auto deadline = Clock::now() + limit;
      while (at.load() == 0 && Clock::now() < deadline) co_await traffic.notice.Wait(deadline - Clock::now());
    }(s.traffic, arrived, seconds(s.options.noticeTimeout)));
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
