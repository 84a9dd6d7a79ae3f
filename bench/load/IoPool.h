#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace bench::load {

/// One single-threaded io_context per I/O thread, as the servers run theirs. A client
/// lives on one context for its whole life, so it needs no strand, and a frame that
/// one client receives and another sends costs a cross-thread post only when the two
/// sit on different contexts. The threads run from construction until Stop.
class IoPool {
 public:
  explicit IoPool(unsigned threads);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  /// The context for the next client, in turn; callable from any thread.
  boost::asio::io_context& Next();
  /// Context i (modulo their number).
  boost::asio::io_context& At(std::size_t i);
  /// The context of what clients of several contexts share (the set-up's and the
  /// scenarios' events, the coordinator's waits): context 0.
  boost::asio::io_context& Shared() { return At(0); }

  /// Stops every context and joins the threads; what is still queued is dropped.
  void Stop();

 private:
  struct Guards;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::unique_ptr<Guards> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace bench::load
