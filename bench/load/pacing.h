#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace bench::load {

/// When the pages of a paced flow send: `rate` frames a second across `pages` pages.
/// The frames are numbered in one sequence of slots, slot s due s / rate seconds after
/// the start; page j takes slots j, j + pages, j + 2 pages ..., so that each page sends
/// every pages / rate seconds, page j offset by j / rate, and all of them together
/// send evenly in time.
class PaceSchedule {
 public:
  PaceSchedule(std::uint32_t pages, double rate);

  std::uint32_t Pages() const { return pages_; }
  /// Between two frames of one page (rounded to a nanosecond; the slots themselves are not).
  std::uint64_t IntervalNs() const;
  /// The slot of page `page`'s frame `k`.
  std::uint64_t Slot(std::uint32_t page, std::uint64_t k) const { return page + k * pages_; }
  /// When slot `slot` is due, in ns from the start.
  std::uint64_t SlotDueNs(std::uint64_t slot) const;
  std::uint64_t DueNs(std::uint32_t page, std::uint64_t k) const { return SlotDueNs(Slot(page, k)); }
  /// How many of page `page`'s frames are due `elapsedNs` after the start: those with
  /// DueNs <= elapsedNs.
  std::uint64_t DueBy(std::uint32_t page, std::uint64_t elapsedNs) const;

 private:
  std::uint32_t pages_;
  double rate_;
};

/// A paced page's frames on their way: at most `limit` at once. Taken on the sending
/// page's thread, released on the receiving page's (they may differ).
class PaceWindow {
 public:
  explicit PaceWindow(std::uint32_t limit) : limit_(limit) {}
  PaceWindow(const PaceWindow&) = delete;
  PaceWindow& operator=(const PaceWindow&) = delete;

  /// A place for one more frame; false when `limit` are out.
  bool TryTake();
  /// A frame arrived. Never goes below none out (an arrival of a frame sent unpaced).
  void Release();
  std::uint32_t Outstanding() const { return outstanding_.load(std::memory_order_relaxed); }

 private:
  std::uint32_t limit_;
  std::atomic<std::uint32_t> outstanding_{0};
};

struct PaceStep {
  std::uint64_t next = 0;     ///< the page's next frame not yet due
  std::uint32_t sent = 0;     ///< frames handed to the sender
  std::uint32_t skipped = 0;  ///< frames due while the window was full: never sent
};

/// Page `page`'s frames from `next` on that are due `elapsedNs` after the start, in
/// order: each one that the window has room for goes to `send` with its slot, the others
/// are skipped. A sender that woke late thus catches up at once, and a frame's lateness
/// counts in its latency (measured from its due time), not in a later send time.
PaceStep PaceDue(const PaceSchedule& schedule, PaceWindow& window, std::uint32_t page, std::uint64_t next,
                 std::uint64_t elapsedNs, const std::function<void(std::uint64_t slot)>& send);

}  // namespace bench::load
