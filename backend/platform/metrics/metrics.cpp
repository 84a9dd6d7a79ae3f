/*
 * Keeps counters and histograms that threads update with relaxed atomics, and renders them as
 * Prometheus text. Readers add up shards or buckets one after another while updates may go on, so
 * a reading is no snapshot of a single moment. The write functions append to the caller's string;
 * WriteHistogram turns one histogram into a series of WriteSample calls.
 */
#include "platform/metrics/metrics.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <thread>

namespace metrics {

std::uint64_t Counter::Value() const {
  std::uint64_t total = 0;
  for (const auto& s : shards_) total += s.value.load(std::memory_order_relaxed);
  return total;
}

std::size_t Counter::thisThreadShard() {
  // Hashed once per thread and then remembered. Two threads can land on the same shard, which is
  // why Add still needs an atomic.
  thread_local const std::size_t shard = std::hash<std::thread::id>{}(std::this_thread::get_id()) % shardCount;
  return shard;
}

// counts_ is sized from bounds_, so bounds_ must stay declared first. The extra slot takes what
// lies above the last bound, and make_unique starts each count at zero.
Histogram::Histogram(std::initializer_list<double> bounds)
    : bounds_(bounds), counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::Observe(double seconds) {
  std::size_t i = 0;
  while (i < bounds_.size() && seconds > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // Kept as whole nanoseconds so that an integer add will do: 0.5 s adds 500000000. Zero and
  // negative values are counted in a bucket but left out of the sum, since a negative double has
  // no defined conversion to unsigned.
  if (seconds > 0) sumNanos_.fetch_add(static_cast<std::uint64_t>(seconds * 1e9), std::memory_order_relaxed);
}

std::vector<std::uint64_t> Histogram::CumulativeCounts() const {
  std::vector<std::uint64_t> out;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    // Bucket counts 2, 0, 3 come out as 2, 2, 5; the last is the total.
    running += counts_[i].load(std::memory_order_relaxed);
    out.push_back(running);
  }
  return out;
}

double Histogram::Sum() const { return static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9; }

std::initializer_list<double> DurationBuckets() {
  // Static, because the returned list only points to its array.
  static constexpr std::initializer_list<double> bounds = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05,
                                                           0.1,    0.5,    1,     5,     10,   30};
  return bounds;
}

namespace {

void appendNumber(std::string& out, double v) {
  // to_chars would write "inf", which is not the spelling used here for the last bucket's bound.
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Label values are escaped as the text format asks: backslash, double quote and line feed.
void appendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
}

void appendLabels(std::string& out, const Labels& labels) {
  if (labels.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    appendLabelValue(out, v);
    out += '"';
  }
  out += '}';
}

}  // namespace

void WriteFamily(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void WriteSample(std::string& out, std::string_view name, const Labels& labels, double value) {
  out += name;
  appendLabels(out, labels);
  out += ' ';
  appendNumber(out, value);
  out += '\n';
}

void WriteHistogram(std::string& out, std::string_view name, const Labels& labels, const Histogram& h) {
  // Read once, so that the +Inf bucket and _count agree even while observations arrive.
  const auto counts = h.CumulativeCounts();
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    std::string le;
    appendNumber(le, i < h.Bounds().size() ? h.Bounds()[i] : HUGE_VAL);
    Labels withLe = labels;
    // Labels hold views, so le must live until WriteSample returns.
    withLe.emplace_back("le", le);
    WriteSample(out, bucket, withLe, static_cast<double>(counts[i]));
  }
  WriteSample(out, std::string(name) + "_sum", labels, h.Sum());
  WriteSample(out, std::string(name) + "_count", labels, static_cast<double>(counts.back()));
}

}  // namespace metrics
