#include "modules/logger/output.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>

namespace logger {

namespace {

// Lines queue up in one string under the lock. Whichever thread finds nobody writing becomes
// the writer: it writes what has queued up with a single write, outside the lock, and goes on
// until the queue is empty. Threads that log meanwhile only append, so under load many lines
// share one system call, order is kept, and no thread is woken to write.
class Output {
 public:
  static Output& Get() {
    // Never destroyed: threads may still log while the process exits.
    static Output* out = new Output;
    return *out;
  }

  void Append(std::string_view line) {
    std::unique_lock lock(mu_);
    // A writer far behind holds producers back rather than let the queue grow without bound.
    idle_.wait(lock, [&] { return pending_.size() < maxPending || !writing_; });
    pending_.append(line);
    if (writing_) return;
    writing_ = true;
    std::string batch;
    while (!pending_.empty()) {
      batch.swap(pending_);
      lock.unlock();
      writeAll(batch);
      batch.clear();
      lock.lock();
    }
    writing_ = false;
    idle_.notify_all();
  }

  void Flush() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return pending_.empty() && !writing_; });
  }

 private:
  static constexpr std::size_t maxPending = 4 << 20;

  Output() {
    // A child forked while another thread was writing would wait for that writer forever.
    pthread_atfork([] { Get().mu_.lock(); }, [] { Get().mu_.unlock(); },
                   [] {
                     Output& out = Get();
                     new (&out.mu_) std::mutex;
                     new (&out.idle_) std::condition_variable;
                     out.writing_ = false;
                   });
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
  std::condition_variable idle_;  // the writer has finished (room again, or everything written)
  std::string pending_;
  bool writing_ = false;
};

// A thread that runs an event loop keeps the lines of one pass of its loop here and hands
// them over together: one write(2) per pass instead of one per line, with the thread's lines
// in their order and every line whole.
constexpr std::size_t threadBufferLimit = 64 * 1024;
thread_local std::string* threadLines = nullptr;

void handOverThreadLines() {
  if (threadLines == nullptr || threadLines->empty()) return;
  Output::Get().Append(*threadLines);
  threadLines->clear();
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
  if (threadLines == nullptr) threadLines = new std::string;  // lives as long as the thread may log
}

void handOverLinesOfThisThread() { handOverThreadLines(); }

}  // namespace logger
