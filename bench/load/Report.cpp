/*
 * Turns finished figures into text on stdout. Flow, idle and disconnect results are each printed
 * twice: a line starting with "#" for people and a "result" line of key=value pairs that a script
 * can pick out. Nothing is measured here and no state is kept between calls. Where a figure could
 * not be had, -1 is printed in its place.
 */
#include "load/Report.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace bench::load {

namespace {

// Divides as a double, so 1500 ns gives 1.5 and the result lines can show a tenth of a
// microsecond.
double micros(std::uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

}  // namespace

void PrintSetup(std::string_view what, const SetupFigures& f) {
  fmt::print("# setup {}: {} pages, logins {:.2f} s, connect {:.2f} s\n", what, f.pages, f.loginSeconds,
             f.connectSeconds);
}

void PrintFlow(std::string_view scenario, std::uint32_t pairs, std::uint32_t inflight, const FlowResult& r) {
  fmt::print("# {} pairs={} inflight={}: {:.0f} frames/s, latency p50 {:.0f} us, p99 {:.0f} us, p99.9 {:.0f} us, "
             "max {:.0f} us; undelivered {}, bounced {}; cpu client {:.2f}, server {:.2f}\n",
             scenario, pairs, inflight, r.framesPerSecond, micros(r.p50Ns), micros(r.p99Ns), micros(r.p999Ns),
             micros(r.maxNs), r.undelivered, r.bounced, r.clientCpu, r.serverCpu);
  fmt::print("result scenario={} pairs={} inflight={} seconds={:.3f} frames={} frames_per_s={:.0f} p50_us={:.1f} "
             "p99_us={:.1f} p999_us={:.1f} max_us={:.1f} undelivered={} bounced={} client_cpu={:.2f} server_cpu={:.2f}\n",
             scenario, pairs, inflight, r.seconds, r.delivered, r.framesPerSecond, micros(r.p50Ns), micros(r.p99Ns),
             micros(r.p999Ns), micros(r.maxNs), r.undelivered, r.bounced, r.clientCpu, r.serverCpu);
  // Stdio buffers a pipe or a file in full, so without the flush a finished scenario would not
  // show until much later.
  std::fflush(stdout);
}

void PrintIdle(std::uint32_t conns, std::uint32_t open, const SetupFigures& f, std::optional<long> before,
               std::optional<long> after) {
  double perConn = -1;
  // Divides by the connections really open, not by those asked for: 20000 KiB before, 52000 after
  // and 1000 open give 32 KiB each. With none open or a reading missing it stays -1. A shrinking
  // RSS gives a negative figure.
  if (before && after && open) perConn = static_cast<double>(*after - *before) / open;
  fmt::print("# idle conns={}: connected and answering in {:.2f} s; server RSS {} -> {} KiB with {} open, "
             "{:.2f} KiB per connection\n",
             conns, f.connectSeconds, before.value_or(-1), after.value_or(-1), open, perConn);
  fmt::print("result scenario=idle conns={} open={} connect_s={:.3f} rss_before_kib={} rss_after_kib={} "
             "kib_per_conn={:.2f}\n",
             conns, open, f.connectSeconds, before.value_or(-1), after.value_or(-1), perConn);
  std::fflush(stdout);
}

void PrintDisconnect(std::uint32_t conns, const DisconnectResult& r) {
  std::vector<double> sorted = r.millis;
  std::sort(sorted.begin(), sorted.end());
  double median = -1, low = -1, high = -1;
  if (!sorted.empty()) {
    const std::size_t n = sorted.size();
    // An even count takes the mean of the middle two: 1, 2, 4 and 9 ms give (2 + 4) / 2 = 3.
    median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    low = sorted.front();
    high = sorted.back();
  }
  fmt::print("# disconnect players={}: notice after median {:.2f} ms (min {:.2f}, max {:.2f}) over {} samples, {} timed out\n",
             conns, median, low, high, sorted.size(), r.timeouts);
  fmt::print("result scenario=disconnect conns={} samples={} median_ms={:.3f} min_ms={:.3f} max_ms={:.3f} timeouts={}\n",
             conns, sorted.size(), median, low, high, r.timeouts);
  std::fflush(stdout);
}

}  // namespace bench::load
