#include "modules/util/FailureThrottle.h"

#include <algorithm>
#include <utility>

namespace util {

FailureThrottle::Reservation::Reservation(Reservation&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {}

FailureThrottle::Reservation& FailureThrottle::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    entry_ = other.entry_;
  }
  return *this;
}

std::optional<std::chrono::seconds> FailureThrottle::Reservation::Fail(Clock::time_point now) {
  if (owner_ == nullptr) return std::nullopt;
  return std::exchange(owner_, nullptr)->fail(entry_, now);
}

void FailureThrottle::Reservation::Release() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->release(entry_);
}

FailureThrottle::FailureThrottle(std::int64_t maxFailures, std::chrono::seconds window, std::size_t capacity)
    : maxFailures_(maxFailures), window_(window), capacity_(std::max<std::size_t>(capacity, 1)) {}

std::chrono::seconds FailureThrottle::secondsLeft(const Entry& e, Clock::time_point now) const {
  const auto left = std::chrono::ceil<std::chrono::seconds>(e.opened + window_ - now);
  return std::max(left, std::chrono::seconds(1));
}

void FailureThrottle::refile(Entries::iterator it) {
  const bool evictable = !throttled(*it) && it->pending == 0;
  if (evictable == it->evictable) return;
  if (evictable)
    evictable_.emplace(it->seq, it);
  else
    evictable_.erase(it->seq);
  it->evictable = evictable;
}

void FailureThrottle::erase(Entries::iterator it) {
  if (throttled(*it)) --throttled_;
  if (it->evictable) evictable_.erase(it->seq);
  byAddress_.erase(it->address);  // before the node whose string the key views
  byOpening_.erase(it);
}

void FailureThrottle::dropExpired(Clock::time_point now) {
  while (!byOpening_.empty() && byOpening_.front().opened + window_ <= now) {
    const auto it = byOpening_.begin();
    if (it->pending == 0) {
      erase(it);
      continue;
    }
    // Guesses still in flight hold the entry (their reservations point at it): it opens a new
    // window with their count, at the back. An entry with guesses in flight is never throttled.
    if (it->evictable) evictable_.erase(it->seq);
    it->evictable = false;
    it->opened = now;
    it->failures = 0;
    it->seq = nextSeq_++;
    byOpening_.splice(byOpening_.end(), byOpening_, it);
  }
}

FailureThrottle::Answer FailureThrottle::Reserve(std::string_view address, Clock::time_point now) {
  Answer answer;
  if (maxFailures_ <= 0) return answer;
  std::lock_guard lock(mutex_);
  dropExpired(now);
  auto found = byAddress_.find(address);
  if (found == byAddress_.end()) {
    if (byAddress_.size() >= capacity_) {
      if (evictable_.empty()) {
        // Every entry is a block or a guess in flight: forgetting one would hand its address
        // fresh guesses. The new address waits instead, at most until the soonest window ends.
        answer.verdict = Verdict::Full;
        answer.retryAfter = secondsLeft(byOpening_.front(), now);
        return answer;
      }
      erase(evictable_.begin()->second);
    }
    byOpening_.push_back(Entry{std::string(address), now, nextSeq_++});
    const auto it = std::prev(byOpening_.end());
    found = byAddress_.emplace(it->address, it).first;
  }
  const auto it = found->second;
  if (throttled(*it)) {
    answer.verdict = Verdict::Blocked;
    answer.retryAfter = secondsLeft(*it, now);
    return answer;
  }
  if (it->failures + it->pending >= maxFailures_) {
    // Those in flight will have answered within a store operation; a second is the honest wait.
    answer.verdict = Verdict::Busy;
    answer.retryAfter = std::chrono::seconds(1);
    return answer;
  }
  ++it->pending;
  refile(it);
  answer.reservation = Reservation(this, it);
  return answer;
}

std::optional<std::chrono::seconds> FailureThrottle::fail(Entries::iterator it, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  dropExpired(now);  // may open the entry a new window, which this failure then counts in
  --it->pending;
  ++it->failures;
  refile(it);
  if (it->failures != maxFailures_) return std::nullopt;
  ++throttled_;
  return secondsLeft(*it, now);
}

void FailureThrottle::release(Entries::iterator it) {
  std::lock_guard lock(mutex_);
  --it->pending;
  // An address that has failed nothing has no window to keep.
  if (it->failures == 0 && it->pending == 0)
    erase(it);
  else
    refile(it);
}

std::size_t FailureThrottle::ThrottledAddresses(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  dropExpired(now);
  return throttled_;
}

std::size_t FailureThrottle::TrackedAddresses(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  dropExpired(now);
  return byAddress_.size();
}

}  // namespace util
