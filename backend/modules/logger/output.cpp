#include "modules/logger/output.h"

#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "modules/logger/logger.h"

namespace logger {

namespace {

// A thread that runs an event loop keeps the lines of one pass of its loop here and hands
// them over together, with the thread's lines in their order and every line whole.
constexpr std::size_t threadBufferLimit = 64 * 1024;
constexpr std::size_t keptThreadCapacity = 4 * 1024;  // a pass's few lines
thread_local std::string* threadLines = nullptr;

// Standard error may be a pipe that nobody reads any more (a stuck journald, a terminal on
// hold), and then write(2) blocks for as long as it likes. So only the output's own thread
// writes it, started with the first line: every other thread appends its lines to one string
// under a short lock and goes on. The writer takes all that has queued up at once and writes it
// with as few system calls as the output allows. After each write it lingers 1 ms before it
// looks again, and only a writer that waits with nothing queued is woken: under load the lines
// of many passes share one write, and handing them over costs their threads no system call.
//
// While the output takes nothing, the queue grows to maxHeldBytes; later lines are dropped
// whole and counted, and the writer reports their number once the output takes lines again,
// in the same write as the lines that were held before them.
class Output {
 public:
  static Output& Get() {
    // Never destroyed: threads may still log while the process exits.
    static Output* out = new Output;
    return *out;
  }

  void Append(std::string_view lines) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (!writerRunning_ && (forked_ || !startWriter())) {
        writeAll(lines);  // no writer thread to be had: the caller writes, as only it can
        return;
      }
      hold(lines);
      wake = wakeWriterIf(waitsForLines);
    }
    if (wake) futex(writer_, FUTEX_WAKE_PRIVATE, 1, nullptr);
  }

  void Flush() {
    std::unique_lock lock(mu_);
    // What is queued (or a count of dropped lines still to report) goes with the next batch;
    // a batch being written counts when it is done.
    std::uint64_t target = batchesTaken_;
    if (!pending_.empty() || droppedUnreported_ > 0) ++target;
    if (batchesDone_ >= target) return;
    ++flushers_;
    // A writer that waits for more lines to gather writes at once.
    if (wakeWriterIf(lingers)) futex(writer_, FUTEX_WAKE_PRIVATE, 1, nullptr);
    // An output that takes nothing keeps its lines: there is nowhere left to say so.
    written_.wait_until(lock, std::chrono::steady_clock::now() + flushLimit,
                        [&] { return batchesDone_ >= target; });
    --flushers_;
  }

  std::uint64_t Dropped() const { return droppedTotal_.load(std::memory_order_relaxed); }

 private:
  Output() {
    // The child of a fork has no writer thread, and a lock or a condition that thread held
    // would stay held for ever. What was queued is the parent's to write. Starting a thread in
    // the child of a threaded process is not safe, so the child (a death test, a helper about
    // to exec) writes its lines itself.
    pthread_atfork([] { Get().mu_.lock(); }, [] { Get().mu_.unlock(); },
                   [] {
                     Output& out = Get();
                     new (&out.mu_) std::mutex;
                     new (&out.written_) std::condition_variable;
                     out.pending_.clear();
                     out.droppedUnreported_ = 0;
                     out.writerRunning_ = false;
                     out.forked_ = true;
                     out.writer_.store(busy, std::memory_order_relaxed);
                     out.batchesTaken_ = out.batchesDone_ = 0;
                     out.flushers_ = 0;
                   });
  }

  // Holds each line while there is room before it; the rest are dropped whole.
  void hold(std::string_view lines) {
    if (pending_.size() + lines.size() <= maxHeldBytes) {
      pending_.append(lines);
      return;
    }
    std::size_t at = 0;
    while (at < lines.size() && pending_.size() < maxHeldBytes) {
      const std::size_t feed = lines.find('\n', at);
      const std::size_t end = feed == std::string_view::npos ? lines.size() : feed + 1;
      pending_.append(lines.substr(at, end - at));
      at = end;
    }
    const std::string_view rest = lines.substr(at);
    if (rest.empty()) return;
    const auto dropped = static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), '\n')) +
                         (rest.back() == '\n' ? 0 : 1);
    droppedUnreported_ += dropped;
    droppedTotal_.fetch_add(dropped, std::memory_order_relaxed);
  }

  // Called with the lock held.
  bool startWriter() {
    // The writer takes no signal: they stay with the threads that wait for them.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
      std::thread([this] { run(); }).detach();
      writerRunning_ = true;
    } catch (const std::exception&) {
      // No thread now; the next line tries again.
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return writerRunning_;
  }

  [[noreturn]] void run() {
    // The report of dropped lines is logged like any line; collected here, it goes out in the
    // same write as the lines held before it.
    collectLinesOfThisThread();
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      while (pending_.empty() && droppedUnreported_ == 0) sleep(lock, waitsForLines, nullptr);
      batch.swap(pending_);
      const std::uint64_t dropped = std::exchange(droppedUnreported_, 0);
      ++batchesTaken_;
      lock.unlock();
      if (dropped > 0) {
        Web.Warning("log:", dropped, "lines dropped");
        batch.append(*threadLines);
        threadLines->clear();
      }
      writeAll(batch);
      batch.clear();
      // After a burst the queue gives its memory back.
      if (batch.capacity() > keptCapacity) std::string().swap(batch);
      lock.lock();
      ++batchesDone_;
      if (flushers_ > 0) {
        written_.notify_all();
      } else {
        // Lines handed over meanwhile wait for the next write and wake nobody: a busy relay's
        // lines gather into a few writes, and its threads make no system call for them.
        const timespec linger = lingerTime;
        sleep(lock, lingers, &linger);
      }
    }
  }

  // With the lock held: the writer in that state is told to go on; true when it has to be woken.
  bool wakeWriterIf(std::uint32_t state) {
    if (writer_.load(std::memory_order_relaxed) != state) return false;
    writer_.store(busy, std::memory_order_relaxed);
    return true;
  }

  // The writer's wait in a state (with no time limit when limit is null); it ends early when the
  // word changes, also when it changes before the wait begins.
  void sleep(std::unique_lock<std::mutex>& lock, std::uint32_t state, const timespec* limit) {
    writer_.store(state, std::memory_order_relaxed);
    lock.unlock();
    // However the wait ends (woken, timed out, or the word already changed), the caller looks
    // at the queue again.
    futex(writer_, FUTEX_WAIT_PRIVATE, state, limit);
    lock.lock();
    writer_.store(busy, std::memory_order_relaxed);
  }

  static void writeAll(std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN && waitUntilWritable()) continue;  // someone made it non-blocking
        return;  // nowhere left to report a broken standard error
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  // The bare futex, rather than a condition variable: waking the writer costs the one wake-up,
  // where a condition variable adds a second on its mutex as the woken thread takes it back.
  static void futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value, const timespec* limit) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, limit, nullptr, 0);
  }

  static bool waitUntilWritable() {
    pollfd fd{STDERR_FILENO, POLLOUT, 0};
    while (::poll(&fd, 1, -1) < 0)
      if (errno != EINTR) return false;
    return (fd.revents & POLLOUT) != 0;
  }

  static constexpr std::size_t keptCapacity = 256 * 1024;
  static constexpr timespec lingerTime{0, 1'000'000};  // 1 ms
  // The writer's states (the futex word).
  static constexpr std::uint32_t busy = 0, waitsForLines = 1, lingers = 2;

  std::mutex mu_;
  std::condition_variable written_;  // Flush waits for a batch to be written
  std::string pending_;
  std::uint64_t droppedUnreported_ = 0;
  std::atomic<std::uint64_t> droppedTotal_{0};
  bool writerRunning_ = false;
  bool forked_ = false;  // in the child of a fork: no writer thread
  // waitsForLines only while nothing is pending: the next line wakes it. Written under the lock;
  // atomic only for the futex, which reads it outside.
  std::atomic<std::uint32_t> writer_{busy};
  std::uint64_t batchesTaken_ = 0, batchesDone_ = 0;
  int flushers_ = 0;
};

void handOverThreadLines() {
  if (threadLines == nullptr || threadLines->empty()) return;
  Output::Get().Append(*threadLines);
  threadLines->clear();
  // A pass that logged a burst (a fence closes every connection of the thread at once) does not
  // keep its memory: every event-loop thread would hold its largest burst for good.
  if (threadLines->capacity() > keptThreadCapacity) std::string().swap(*threadLines);
}

}  // namespace

void writeLine(std::string_view line) {
  if (threadLines == nullptr) {
    Output::Get().Append(line);
    return;
  }
  threadLines->append(line);
  if (threadLines->size() >= threadBufferLimit) handOverThreadLines();
}

void flushOutput() {
  handOverThreadLines();
  Output::Get().Flush();
}

void collectLinesOfThisThread() {
  if (threadLines != nullptr) return;
  // A thread that ends hands its last lines over and frees them; whatever it logs after that
  // (from destructors of its other thread_local objects) goes out line by line.
  struct Owner {
    ~Owner() {
      handOverThreadLines();
      delete std::exchange(threadLines, nullptr);
    }
  };
  thread_local Owner owner;
  threadLines = new std::string;
}

void handOverLinesOfThisThread() { handOverThreadLines(); }

std::uint64_t droppedLines() { return Output::Get().Dropped(); }

}  // namespace logger
