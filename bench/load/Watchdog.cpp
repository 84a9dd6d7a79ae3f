/*
 * Runs a thread that sleeps on a condition variable until the destructor sets the finished flag or
 * the time limit passes.
 */
#include "load/Watchdog.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace bench::load {

Watchdog::Watchdog(double seconds) {
  thread_ = std::thread([this, seconds] {
    std::unique_lock lock(mu_);
    if (done_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return finished_; })) return;
    std::fprintf(stderr, "relayLoad: gave up after %.0f s (--timeout)\n", seconds);
    // _Exit need not flush stdio, so results still buffered are written out first.
    std::fflush(stdout);
    std::_Exit(3);
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  done_.notify_one();
  thread_.join();
}

}  // namespace bench::load
