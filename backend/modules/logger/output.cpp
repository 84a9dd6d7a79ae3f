#include "modules/logger/output.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace logger {

namespace {

// Lines are handed to one writer thread, which writes whatever has queued up with a single
// write: the I/O threads never wait on standard error, and under load many lines share one
// system call. Order is kept because the queue is one string appended to under the lock.
class Output {
 public:
  Output() {
    // A forked child (a test's death test, say) has no writer thread: it starts its own.
    pthread_atfork([] { output().mu_.lock(); }, [] { output().mu_.unlock(); },
                   [] {
                     Output& out = output();
                     new (&out.mu_) std::mutex;
                     new (&out.wake_) std::condition_variable;
                     new (&out.roomOrDrained_) std::condition_variable;
                     out.started_ = false;
                     out.writing_ = false;
                   });
  }

  static Output& output() {
    // Never destroyed: threads may still log while the process exits.
    static Output* out = new Output;
    return *out;
  }

  void Append(std::string_view line) {
    std::unique_lock lock(mu_);
    startWriterOnce();
    // A full queue holds the producer back rather than drop a line.
    roomOrDrained_.wait(lock, [&] { return pending_.size() < maxPending; });
    pending_.append(line);
    wake_.notify_one();
  }

  void Flush() {
    std::unique_lock lock(mu_);
    roomOrDrained_.wait(lock, [&] { return pending_.empty() && !writing_; });
  }

 private:
  static constexpr std::size_t maxPending = 4 << 20;

  void startWriterOnce() {
    if (started_) return;
    started_ = true;
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::string batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        writing_ = false;
        roomOrDrained_.notify_all();
        wake_.wait(lock, [&] { return !pending_.empty(); });
        batch.swap(pending_);
        pending_.clear();
        writing_ = true;
      }
      writeAll(batch);
      batch.clear();
    }
  }

  static void writeAll(std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a broken standard error
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;           // the writer waits for lines
  std::condition_variable roomOrDrained_;  // producers wait for room, Flush for an empty queue
  std::string pending_;
  bool writing_ = false;
  bool started_ = false;
};

}  // namespace

void writeLine(std::string_view line) { Output::output().Append(line); }

void flushOutput() { Output::output().Flush(); }

}  // namespace logger
