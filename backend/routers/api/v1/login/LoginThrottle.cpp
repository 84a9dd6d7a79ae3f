/*
 * Tracks failures per address in a list ordered by window start, with a hash map that points into
 * it. Each public method here takes the mutex and drops expired windows before it reads the table,
 * so an entry it finds is still open. throttled_ rises when an entry reaches the limit and falls
 * in erase, so entries must be removed through erase alone.
 */
#include "routers/api/v1/login/LoginThrottle.h"

#include <algorithm>

namespace api::v1::login {

LoginThrottle::LoginThrottle(std::int64_t maxFailures, std::chrono::seconds window, std::size_t capacity)
    : maxFailures_(maxFailures), window_(window), capacity_(std::max<std::size_t>(capacity, 1)) {}

std::chrono::seconds LoginThrottle::secondsLeft(const Entry& e, Clock::time_point now) const {
  // Rounded up, so a client that waits as told does not return early: 2.3 s left gives 3.
  const auto left = std::chrono::ceil<std::chrono::seconds>(e.opened + window_ - now);
  return std::max(left, std::chrono::seconds(1));
}

void LoginThrottle::erase(Entries::iterator it) {
  if (throttled(*it)) --throttled_;
  byAddress_.erase(it->address);  // before the node whose string the key views
  byOpening_.erase(it);
}

void LoginThrottle::dropExpired(Clock::time_point now) {
  while (!byOpening_.empty() && byOpening_.front().opened + window_ <= now) erase(byOpening_.begin());
}

std::optional<std::chrono::seconds> LoginThrottle::Refusal(std::string_view address, Clock::time_point now) {
  if (maxFailures_ <= 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  dropExpired(now);
  const auto found = byAddress_.find(address);
  if (found == byAddress_.end() || !throttled(*found->second)) return std::nullopt;
  return secondsLeft(*found->second, now);
}

std::optional<std::chrono::seconds> LoginThrottle::NoteFailure(std::string_view address, Clock::time_point now) {
  if (maxFailures_ <= 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  dropExpired(now);
  auto found = byAddress_.find(address);
  if (found == byAddress_.end()) {
    // The capacity is at least 1, so a full table has a front entry to drop.
    if (byAddress_.size() >= capacity_) erase(byOpening_.begin());
    byOpening_.push_back(Entry{std::string(address), now, 0});
    const auto it = std::prev(byOpening_.end());
    // The key must view the node's string, not the argument, whose characters belong to the
    // caller.
    found = byAddress_.emplace(it->address, it).first;
  }
  Entry& e = *found->second;
  // Equality, not >=: with a limit of 3 the third failure returns the seconds, a fourth is counted
  // but returns none.
  if (++e.failures != maxFailures_) return std::nullopt;
  ++throttled_;
  return secondsLeft(e, now);
}

std::size_t LoginThrottle::ThrottledAddresses(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  dropExpired(now);
  return throttled_;
}

std::size_t LoginThrottle::TrackedAddresses(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  dropExpired(now);
  return byAddress_.size();
}

}  // namespace api::v1::login
