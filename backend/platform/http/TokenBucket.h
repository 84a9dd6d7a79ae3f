#pragma once

#include <chrono>

namespace http {

/// A sustained rate with a burst: the bucket holds up to `burst` tokens, refills at `rate` tokens
/// a second, and each Take spends what it is given. A sender that stays under the rate never
/// runs dry; one above it runs dry once it has spent the burst. A rate of 0 takes everything.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket() = default;
  /// Full at `now`.
  TokenBucket(double rate, double burst, Clock::time_point now) : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}

  /// Spends `cost` tokens at `now`; false, spending nothing, when fewer are left.
  bool Take(double cost, Clock::time_point now);

  bool Limited() const { return rate_ > 0; }

 private:
  double rate_ = 0;
  double burst_ = 0;
  double tokens_ = 0;
  Clock::time_point last_{};
};

}  // namespace http
