/*
 * Refills on demand, without a timer: at rate 2, an empty bucket asked 3 seconds later holds 6
 * tokens, or the burst if that is less.
 */
#include "platform/http/TokenBucket.h"

#include <algorithm>

namespace http {

bool TokenBucket::Take(double cost, Clock::time_point now) {
  if (rate_ <= 0) return true;
  if (now > last_) {
    tokens_ = std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
    last_ = now;
  }
  if (tokens_ < cost) return false;
  tokens_ -= cost;
  return true;
}

}  // namespace http
