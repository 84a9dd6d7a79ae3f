#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace bench::load {

/// Ends the process with status 3 when the run outlives its time limit, so that a
/// stalled server can never hang the benchmark.
class Watchdog {
 public:
  explicit Watchdog(double seconds);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace bench::load
