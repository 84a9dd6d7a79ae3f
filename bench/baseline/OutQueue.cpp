/*
 * Bounds a connection's unsent messages and uses writing_ so that just one Add starts the writer,
 * which then calls Next until it returns nothing.
 */
#include "baseline/OutQueue.h"

namespace bench::baseline {

OutQueue::Added OutQueue::Add(std::string message) {
  std::lock_guard lock(mu_);
  if (closed_) return Added::Closed;
  // A message already taken by Next no longer counts: with 10 bytes waiting and a limit of 12, 2
  // more fit and 3 overflow.
  if (bytes_ + message.size() > limit_) {
    closed_ = true;
    messages_.clear();
    bytes_ = 0;
    return Added::Overflow;
  }
  bytes_ += message.size();
  messages_.push_back(std::move(message));
  if (writing_) return Added::Queued;
  writing_ = true;
  return Added::Started;
}

std::optional<std::string> OutQueue::Next() {
  std::lock_guard lock(mu_);
  if (closed_ || messages_.empty()) {
    writing_ = false;
    return std::nullopt;
  }
  std::string message = std::move(messages_.front());
  messages_.pop_front();
  bytes_ -= message.size();
  return message;
}

void OutQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  messages_.clear();
  bytes_ = 0;
}

}  // namespace bench::baseline
