/*
 * Turns log calls into finished lines and passes them to the output queue. A message is joined
 * from AppendValue pieces, then Write counts it, adds level, tag and time in a per-thread line
 * buffer and queues the result; Plain takes the same path without level, tag or count. Threads
 * share only the atomic level, the counters and the queue, so formatting needs no lock here. The
 * level is checked before Write, not in it.
 */
#include "modules/logger/logger.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "modules/logger/lineFormat.h"
#include "modules/logger/output.h"
#include "platform/metrics/metrics.h"

namespace logger {

namespace {

// Relaxed access is enough because the level guards no other data; a thread may act on the old
// level for a moment after a change.
std::atomic<Level> currentLevel{Level::Info};

// Indexed by the numeric value of Level, as linesWritten is, so the order here must follow the
// enum.
constexpr const char* levelNames[] = {"debug", "info", "warning", "error", "fatal"};
metrics::Counter linesWritten[std::size(levelNames)];

// Taken during static initialisation, so the terminal form counts from process start.
const std::chrono::steady_clock::time_point processStart = std::chrono::steady_clock::now();

bool stderrIsTerminal() {
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  return terminal;
}

// localtime_r takes a lock inside the C library; a thread converts at most once a second.
const LocalTime& localNow() {
  // No real time is expected to equal -1, so a thread's first call converts.
  thread_local std::time_t cachedSecond = -1;
  thread_local LocalTime cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cached = ToLocalTime(now);
    cachedSecond = now;
  }
  return cached;
}

// Every line is built in its thread's own buffer, which keeps its capacity between lines.
std::string& lineBuffer() {
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

void appendDecimal(std::string& out, auto v) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so the conversion
  // cannot run out of room and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

template <class Range>
void appendList(std::string& out, const Range& values) {
  out.push_back('[');
  bool first = true;
  for (auto v : values) {
    if (!first) out.push_back(' ');
    first = false;
    appendDecimal(out, v);
  }
  out.push_back(']');
}

}  // namespace

void AppendValue(std::string& out, std::string_view v) { out.append(v); }
void AppendValue(std::string& out, const char* v) {
  // A null pointer adds no text, but AppendJoined still puts its blank before it.
  if (v != nullptr) out.append(v);
}
void AppendValue(std::string& out, const std::string& v) { out.append(v); }
void AppendValue(std::string& out, bool v) { out.append(v ? "true" : "false"); }
void AppendValue(std::string& out, std::int64_t v) { appendDecimal(out, v); }
void AppendValue(std::string& out, std::uint64_t v) { appendDecimal(out, v); }
void AppendValue(std::string& out, const errors::Error& v) { out.append(v ? std::string_view(v.Text()) : "<nil>"); }
void AppendValue(std::string& out, Bytes v) {
  // A page frame's bytes are logged at info: one table look-up per byte, not a conversion.
  static const auto decimals = [] {
    std::array<std::array<char, 4>, 256> table{};  // the digits, then their count
    for (unsigned b = 0; b < 256; ++b) {
      auto [end, ec] = std::to_chars(table[b].data(), table[b].data() + 3, b);
      // Byte 10 is stored as '1', '0', an unused zero and the count 2; 255 fills all three digit
      // places.
      table[b][3] = static_cast<char>(end - table[b].data());
    }
    return table;
  }();
  // Two brackets plus at most three digits and a blank per byte, so the appends below never
  // reallocate.
  out.reserve(out.size() + 2 + v.data.size() * 4);
  out.push_back('[');
  for (std::size_t i = 0; i < v.data.size(); ++i) {
    if (i > 0) out.push_back(' ');
    // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
    const auto& d = decimals[static_cast<unsigned char>(v.data[i])];
    out.append(d.data(), static_cast<std::size_t>(d[3]));
  }
  out.push_back(']');
}
void AppendValue(std::string& out, const std::vector<std::int64_t>& v) { appendList(out, v); }

void SetLevel(Level level) { currentLevel.store(level, std::memory_order_relaxed); }
Level CurrentLevel() { return currentLevel.load(std::memory_order_relaxed); }

// Must stay separate from lineBuffer: Write receives a view of this buffer and clears the other
// one before copying the message.
std::string& Logger::MessageBuffer() {
  thread_local std::string buffer;
  return buffer;
}

void Logger::Write(Level level, std::string_view msg) const {
  // Counted before queueing, so a line the output later drops is included here too.
  linesWritten[static_cast<int>(level)].Add();
  const auto sinceStart = std::chrono::steady_clock::now() - processStart;
  std::string& line = lineBuffer();
  AppendLevelledLine(line, level, msg, tag_, localNow(),
                     std::chrono::duration_cast<std::chrono::seconds>(sinceStart).count(), stderrIsTerminal());
  writeLine(line);
}

void Logger::ExitFatal() {
  // The writer thread ends with the process, so queued lines must go out first; _Exit does not
  // flush stdio either, hence the fflush.
  Flush();
  std::fflush(stdout);
  // Other threads keep running: _exit skips the static destructors they may still use.
  std::_Exit(1);
}

const Logger Base{""};
const Logger Mongo{"mongo"};
const Logger Web{"web"};
const Logger WebVoice{"webVoice"};
const Logger WebMobile{"webMobile"};
const Logger Minecraft{"minecraft"};
const Logger Cluster{"cluster"};

void Plain(std::string_view message) {
  std::string& line = lineBuffer();
  AppendPlainLine(line, message, localNow());
  writeLine(line);
}

void Flush() { flushOutput(); }

void WriteMetrics(std::string& out) {
  metrics::WriteFamily(out, "relay_log_lines_total", "counter", "Levelled log lines written, by level.");
  for (std::size_t i = 0; i < std::size(levelNames); ++i)
    metrics::WriteSample(out, "relay_log_lines_total", {{"level", levelNames[i]}},
                         static_cast<double>(linesWritten[i].Value()));
  // Dropped plain lines count here as well, so subtracting this from the levelled total does not
  // give the levelled lines that got out.
  metrics::WriteFamily(out, "relay_log_lines_dropped_total", "counter",
                       "Log lines dropped while standard error took nothing and the log held its limit.");
  metrics::WriteSample(out, "relay_log_lines_dropped_total", {}, static_cast<double>(droppedLines()));
}

void CollectLinesOfThisThread() { collectLinesOfThisThread(); }

// Does nothing on a thread that never called CollectLinesOfThisThread, since its lines are queued
// one by one.
void EndOfPass() { handOverLinesOfThisThread(); }

}  // namespace logger
