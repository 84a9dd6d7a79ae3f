#include "modules/logger/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "modules/logger/logger.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Standard error sent into a pipe for one test. Nobody reads the pipe until StartReading: until
// then it is an output that has stopped taking lines.
class StderrPipe {
 public:
  /// By default the smallest pipe the kernel allows: it fills after a page.
  explicit StderrPipe(int size = 4096) {
    logger::flushOutput();  // what earlier tests logged goes where it belongs
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, size);
    capacity_ = static_cast<std::size_t>(::fcntl(fds[1], F_GETPIPE_SZ));
    readEnd_ = fds[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  ~StderrPipe() { Finish(); }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  std::size_t Capacity() const { return capacity_; }

  /// Reads the pipe from now on, on a thread of its own, until the last writer is gone.
  void StartReading() {
    if (reader_.joinable()) return;
    reader_ = std::thread([this] {
      const auto deadline = Clock::now() + 10s;
      char buf[65536];
      pollfd fd{readEnd_, POLLIN, 0};
      while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (::poll(&fd, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
        const ssize_t n = ::read(readEnd_, buf, sizeof buf);
        if (n <= 0) return;
        received_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }

  /// Writes what the log holds, gives standard error back and returns all the pipe received.
  std::string Finish() {
    if (readEnd_ < 0) return received_;
    StartReading();
    logger::flushOutput();
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    reader_.join();
    ::close(readEnd_);
    readEnd_ = -1;
    return received_;
  }

 private:
  int readEnd_ = -1;
  int saved_ = -1;
  std::size_t capacity_ = 0;
  std::thread reader_;
  std::string received_;
};

constexpr std::size_t lineBytes = 100;

// "<thread> <number> xxx...\n", lineBytes long.
std::string numberedLine(int thread, std::uint64_t number) {
  std::string line = std::to_string(thread) + " " + std::to_string(number) + " ";
  line.resize(lineBytes - 1, 'x');
  line.push_back('\n');
  return line;
}

// Logs count numbered lines: one at a time, or (perPass > 0) collected and handed over perPass
// at once as an I/O thread does at the end of each pass of its loop, pausing between passes.
void produce(int thread, std::uint64_t count, std::size_t perPass, std::chrono::microseconds pause) {
  if (perPass > 0) logger::collectLinesOfThisThread();
  for (std::uint64_t i = 0; i < count; ++i) {
    logger::writeLine(numberedLine(thread, i));
    if (perPass > 0 && (i + 1) % perPass == 0) {
      logger::handOverLinesOfThisThread();
      if (pause > 0us) std::this_thread::sleep_for(pause);
    }
  }
  logger::handOverLinesOfThisThread();
}

// Runs work on a thread of its own; when it has not ended within limit, the pipe is read from
// then on, which ends work that waits for the output. Returns whether it ended in time.
template <class Work>
bool endsWithin(StderrPipe& pipe, Clock::duration limit, Work work) {
  auto done = std::async(std::launch::async, work);
  const bool inTime = done.wait_for(limit) == std::future_status::ready;
  if (!inTime) pipe.StartReading();
  done.wait();
  return inTime;
}

// What the pipe received: the numbered lines of each thread, checked to come whole and in order
// with nothing missing but what a report of dropped lines accounts for.
struct Received {
  std::map<int, std::uint64_t> next;  // per thread: the number its next line must carry
  std::uint64_t lines = 0, bytes = 0, reports = 0, reportedDropped = 0;
  std::vector<std::string> faults;

  explicit Received(const std::string& out) {
    for (std::size_t start = 0, end; start < out.size(); start = end + 1) {
      end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(start, end - start);
      int thread = 0;
      std::uint64_t number = 0;
      std::uint64_t n = 0;
      if (numbered(line, thread, number)) {
        if (number != next[thread]) faults.push_back("out of order: " + line.substr(0, 20));
        next[thread] = number + 1;
        ++lines;
        bytes += lineBytes;
      } else if (droppedReport(line, n)) {
        ++reports;
        reportedDropped += n;
        // With one thread logging, the report stands where its lines are missing.
        if (next.size() == 1) next.begin()->second += n;
      } else {
        faults.push_back("not a whole line: " + line.substr(0, 60));
      }
    }
  }

  // The report of dropped lines: time="..." level=warning msg="log: N lines dropped" t=web
  static bool droppedReport(const std::string& line, std::uint64_t& n) {
    constexpr std::string_view head = "time=\"", middle = "\" level=warning msg=\"log: ",
                               tail = " lines dropped\" t=web";
    if (line.rfind(head, 0) != 0) return false;
    const std::size_t at = line.find(middle, head.size());
    if (at == std::string::npos || line.find('"', head.size()) != at) return false;
    const char* digits = line.data() + at + middle.size();
    const char* end = line.data() + line.size();
    auto [afterDigits, ec] = std::from_chars(digits, end, n);
    return ec == std::errc() && afterDigits != digits && std::string_view(afterDigits, end - afterDigits) == tail;
  }

  // A line of numberedLine, whole: its thread and number.
  static bool numbered(const std::string& line, int& thread, std::uint64_t& number) {
    if (line.size() + 1 != lineBytes) return false;
    const char* end = line.data() + line.size();
    auto [afterThread, e1] = std::from_chars(line.data(), end, thread);
    if (e1 != std::errc() || afterThread == end || *afterThread != ' ') return false;
    auto [afterNumber, e2] = std::from_chars(afterThread + 1, end, number);
    if (e2 != std::errc() || afterNumber == end || *afterNumber != ' ') return false;
    return std::all_of(afterNumber + 1, end, [](char c) { return c == 'x'; });
  }
};

struct StuckCase {
  const char* name;
  std::size_t perPass;
};

class StuckOutput : public ::testing::TestWithParam<StuckCase> {};

// 10 MiB of lines against a pipe that nobody reads: the logging thread never waits, the log
// holds what its bound allows and drops the rest whole, and once the pipe is read the report
// follows the held lines.
TEST_P(StuckOutput, HoldsUpToTheBoundDropsTheRestAndReportsThemOnceTheOutputTakesLines) {
  constexpr std::uint64_t total = (10u << 20) / lineBytes;
  StderrPipe pipe;
  const std::uint64_t droppedBefore = logger::droppedLines();

  const std::size_t perPass = GetParam().perPass;
  EXPECT_TRUE(endsWithin(pipe, 1s, [&] { produce(0, total, perPass, 0us); }))
      << "a logging thread waited for the stuck output";
  const std::uint64_t dropped = logger::droppedLines() - droppedBefore;
  std::string metrics;
  logger::WriteMetrics(metrics);

  const Received got(pipe.Finish());
  EXPECT_TRUE(got.faults.empty()) << got.faults.front();
  EXPECT_GT(dropped, 0u);
  EXPECT_GE(got.reports, 1u);
  EXPECT_EQ(got.reportedDropped, dropped);
  EXPECT_EQ(got.lines + dropped, total);
  EXPECT_EQ(got.next.at(0), total) << "the last lines were lost without a report after them";
  // Dropping starts only once the bound is full; beyond it are the pipe's page, the batch that
  // stuck and the queue behind it, each of them at most a line past the bound.
  EXPECT_GE(got.bytes, logger::maxHeldBytes);
  EXPECT_LE(got.bytes, pipe.Capacity() + 2 * (logger::maxHeldBytes + lineBytes));
  EXPECT_NE(metrics.find("relay_log_lines_dropped_total " + std::to_string(logger::droppedLines()) + "\n"),
            std::string::npos)
      << metrics;
}

INSTANTIATE_TEST_SUITE_P(Logger, StuckOutput,
                         ::testing::Values(StuckCase{"LineByLine", 0}, StuckCase{"PassesOf64Lines", 64}),
                         [](const auto& info) { return std::string(info.param.name); });

// An output that takes everything loses nothing, though far more than the bound goes through.
TEST(Output, AReaderThatKeepsUpLosesNothingAndEachThreadsLinesStayWholeAndInOrder) {
  constexpr int threads = 4;
  // Twice the bound in all, at a pace a reader keeps up with even on a loaded machine: a pipe of
  // a megabyte and the bound behind it leave the reader half a second of slack.
  constexpr std::uint64_t perThread = (8u << 20) / lineBytes / threads;
  StderrPipe pipe(1 << 20);
  pipe.StartReading();
  const std::uint64_t droppedBefore = logger::droppedLines();

  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) producers.emplace_back(produce, t, perThread, 32, 500us);
  for (auto& p : producers) p.join();

  const Received got(pipe.Finish());
  EXPECT_TRUE(got.faults.empty()) << got.faults.front();
  EXPECT_EQ(logger::droppedLines(), droppedBefore);
  EXPECT_EQ(got.reports, 0u);
  for (int t = 0; t < threads; ++t) EXPECT_EQ(got.next.contains(t) ? got.next.at(t) : 0, perThread) << "thread " << t;
}

// Flush waits for what is held, but not for ever on an output that takes nothing; what it gave
// up on is still written once the output takes lines again.
TEST(Output, FlushGivesUpOnAStuckOutputAfterItsLimit) {
  StderrPipe pipe;
  const std::uint64_t lines = 2 * pipe.Capacity() / lineBytes;
  ASSERT_TRUE(endsWithin(pipe, 1s, [&] { produce(0, lines, 0, 0us); }));

  const auto start = Clock::now();
  EXPECT_TRUE(endsWithin(pipe, logger::flushLimit + 1s, logger::flushOutput)) << "Flush waited past its limit";
  EXPECT_GE(Clock::now() - start, logger::flushLimit - 50ms);

  const Received got(pipe.Finish());
  EXPECT_TRUE(got.faults.empty()) << got.faults.front();
  EXPECT_EQ(got.lines, lines);
  EXPECT_EQ(got.reports, 0u);
}

}  // namespace
