/*
 * Keeps a running byte total per sender: Add raises it and appends a frame, and Taken lowers it as
 * frames leave from the front.
 */
#include "platform/http/QueueShares.h"

namespace http {

std::size_t QueueShares::Of(std::uint64_t sender) const {
  const auto it = bytes_.find(sender);
  return it == bytes_.end() ? 0 : it->second;
}

void QueueShares::Add(std::uint64_t sender, std::size_t bytes, std::uint64_t end) {
  bytes_[sender] += bytes;
  frames_.push_back(Frame{sender, end, bytes});
}

void QueueShares::Taken(std::uint64_t taken) {
  // With frames ending at 100 and 250, `taken` 200 releases the first; the second still counts in
  // full.
  while (!frames_.empty() && frames_.front().end <= taken) {
    const Frame& f = frames_.front();
    const auto it = bytes_.find(f.sender);
    if (it != bytes_.end()) {
      it->second -= f.bytes < it->second ? f.bytes : it->second;
      if (it->second == 0 && bytes_.size() > keptEmpty) bytes_.erase(it);
    }
    frames_.pop_front();
  }
}

void QueueShares::Clear() {
  frames_.clear();
  bytes_.clear();
}

}  // namespace http
