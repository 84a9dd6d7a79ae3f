#pragma once

#include <atomic>
#include <memory>
#include <vector>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace bench::baseline {

/// One single-threaded io_context per I/O thread. A connection lives on one of them
/// for its whole life, so its stream needs no strand.
class IoThreads {
 public:
  explicit IoThreads(unsigned count);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  boost::asio::io_context& At(unsigned i);
  /// The context for the next accepted connection, in turn; callable from any thread.
  boost::asio::io_context& Next();

  /// Runs context 0 on the calling thread and each other one on a thread of its own,
  /// until Stop; then joins them.
  void Run();
  /// Stops every context; callable from any thread.
  void Stop();

 private:
  struct Guards;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::unique_ptr<Guards> guards_;
  std::atomic<unsigned> next_{0};
};

}  // namespace bench::baseline
