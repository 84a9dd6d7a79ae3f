#include "load/report.h"

#include <fmt/core.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench::load {

namespace {

// Keeps the fraction: 1500 ns gives 1.5.
double micros(std::uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

/// System calls per delivered frame, by kind; -1 when not counted.
std::string syscallFields(const FlowResult& r) {
  // The member pointer picks the counter, so one lambda serves all six fields. Testing for zero
  // delivered frames avoids a division by zero. With 300 sends and 200 frames the field reads
  // 1.500.
  const auto perFrame = [&r](std::uint64_t SyscallCounts::*kind) {
    if (!r.serverSyscalls || r.delivered == 0) return -1.0;
    return static_cast<double>((*r.serverSyscalls).*kind) / static_cast<double>(r.delivered);
  };
  return fmt::format("sys_sends_per_frame={:.3f} sys_receives_per_frame={:.3f} sys_futex_per_frame={:.3f} "
                     "sys_epoll_per_frame={:.3f} sys_other_rw_per_frame={:.3f} sys_all_per_frame={:.3f}",
                     perFrame(&SyscallCounts::sends), perFrame(&SyscallCounts::receives),
                     perFrame(&SyscallCounts::futex), perFrame(&SyscallCounts::epoll),
                     perFrame(&SyscallCounts::otherReadWrites), perFrame(&SyscallCounts::all));
}

std::string flowFields(const FlowResult& r) {
  return fmt::format("seconds={:.3f} frames={} frames_per_s={:.0f} p50_us={:.1f} p99_us={:.1f} p999_us={:.1f} "
                     "max_us={:.1f} undelivered={} bounced={} client_cpu={:.2f} server_cpu={:.2f} "
                     "server_us_per_frame={:.3f} other_cpu={:.2f}",
                     r.seconds, r.delivered, r.framesPerSecond, micros(r.p50Ns), micros(r.p99Ns), micros(r.p999Ns),
                     micros(r.maxNs), r.undelivered, r.bounced, r.clientCpu, r.serverCpu, r.serverMicrosPerFrame, r.otherCpu) +
         " " + syscallFields(r);
}

}  // namespace

void PrintSetup(std::string_view what, const SetupFigures& f) {
  fmt::print("result scenario=setup of={} pages={} seconds={:.3f} store_call_seconds={:.3f}\n", what, f.pages,
             f.seconds, f.storeSeconds);
  std::fflush(stdout);
}

void PrintFlow(std::string_view scenario, std::uint32_t pairs, std::uint32_t inflight, const FlowResult& r,
               std::optional<double> cross) {
  std::string nodes;
  if (cross) {
    nodes = fmt::format(" cross={:.3f} crossing_frames={} node1_cpu={:.2f} node2_cpu={:.2f} engine_cpu={:.2f} "
                        "engine_us_per_crossing_frame={:.3f}",
                        *cross, r.crossing, r.nodeCpu[0], r.nodeCpu[1], r.engineCpu, r.engineMicrosPerCrossingFrame);
  }
  // Only a paced flow's line names its rate: the closed loop's lines stay as they were.
  const std::string paced =
      r.offeredPerSecond > 0 ? fmt::format(" rate={:.0f} skipped={}", r.offeredPerSecond, r.skipped) : "";
  fmt::print("result scenario={} pairs={} inflight={} {}{}{}\n", scenario, pairs, inflight, flowFields(r), paced,
             nodes);
  std::fflush(stdout);
}

namespace {

double kibPerConn(std::optional<long> before, std::optional<long> after, std::uint32_t open) {
  return before && after && open ? static_cast<double>(*after - *before) / open : -1;
}

}  // namespace

void PrintIdle(std::uint32_t conns, std::uint32_t open, const SetupFigures& f, std::optional<long> before,
               std::optional<long> after, const std::vector<NodeMemory>& nodes) {
  std::string perNode;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    const NodeMemory& m = nodes[n];
    perNode += fmt::format(" node{0}_open={1} node{0}_rss_before_kib={2} node{0}_rss_after_kib={3} "
                           "node{0}_kib_per_conn={4:.2f}",
                           n + 1, m.open, m.beforeKiB.value_or(-1), m.afterKiB.value_or(-1),
                           kibPerConn(m.beforeKiB, m.afterKiB, m.open));
  }
  fmt::print("result scenario=idle conns={} open={} connect_s={:.3f} rss_before_kib={} rss_after_kib={} "
             "kib_per_conn={:.2f}{}\n",
             conns, open, f.seconds, before.value_or(-1), after.value_or(-1), kibPerConn(before, after, open), perNode);
  std::fflush(stdout);
}

void PrintDisconnect(std::uint32_t conns, const DisconnectResult& r) {
  // Sorts a copy, as the result is const and its samples stay in the order they were taken.
  std::vector<double> sorted = r.millis;
  std::sort(sorted.begin(), sorted.end());
  double median = -1, low = -1, high = -1;
  if (!sorted.empty()) {
    const std::size_t n = sorted.size();
    // An even count has two middle samples and takes their mean: four samples use indexes 1 and 2,
    // five use index 2 alone. The emptiness test above keeps n / 2 - 1 from wrapping around.
    median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    low = sorted.front();
    high = sorted.back();
  }
  // The samples field counts only the closes that got their notice; the others appear under
  // timeouts and do not enter the median.
  fmt::print("result scenario=disconnect conns={} samples={} median_ms={:.3f} min_ms={:.3f} max_ms={:.3f} timeouts={}\n",
             conns, sorted.size(), median, low, high, r.timeouts);
  std::fflush(stdout);
}

void PrintStuck(std::uint32_t pairs, std::uint32_t inflight, const StuckResult& r) {
  const FlowResult& h = r.healthy;
  // The flow fields at the end describe the healthy pairs only; what the stuck pairs sent and lost
  // is in the stuck_ keys.
  fmt::print("result scenario=stuck pairs={} inflight={} stuck={} cut={} voice_closed={} mobile_closed={} "
             "stuck_sent={} stuck_dropped={} rss_before_kib={} rss_peak_kib={} rss_after_kib={} {}\n",
             pairs, inflight, r.stuck, r.cut, r.voiceClosed, r.mobileClosed, r.stuckSent, r.stuckDropped,
             r.rssBeforeKiB, r.rssPeakKiB, r.rssAfterKiB, flowFields(h));
  std::fflush(stdout);
}

void PrintStore(const StoreProbeResult& r) {
  // Latencies are in milliseconds here, unlike the flow lines: 2500000 ns become 2500
  // microseconds, then 2.500.
  fmt::print("result scenario=store docs={} clients={} seconds={:.3f} finds={} finds_per_s={:.0f} p50_ms={:.3f} "
             "p99_ms={:.3f} misses={}\n",
             r.documents, r.clients, r.seconds, r.finds, r.findsPerSecond, micros(r.p50Ns) / 1000,
             micros(r.p99Ns) / 1000, r.misses);
  std::fflush(stdout);
}

}  // namespace bench::load
