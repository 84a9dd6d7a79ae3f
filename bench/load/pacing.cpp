/*
 * Spreads sends over pages at a fixed total rate and caps how many are outstanding. PaceDue asks
 * the schedule how many sends a page owes by now, then takes a window place before each one.
 */
#include "load/pacing.h"

#include <cmath>

namespace bench::load {

PaceSchedule::PaceSchedule(std::uint32_t pages, double rate) : pages_(pages == 0 ? 1 : pages), rate_(rate) {}

std::uint64_t PaceSchedule::IntervalNs() const { return static_cast<std::uint64_t>(std::llround(pages_ * 1e9 / rate_)); }

std::uint64_t PaceSchedule::SlotDueNs(std::uint64_t slot) const {
  return static_cast<std::uint64_t>(static_cast<double>(slot) * 1e9 / rate_);
}

std::uint64_t PaceSchedule::DueBy(std::uint32_t page, std::uint64_t elapsedNs) const {
  if (SlotDueNs(page) > elapsedNs) return 0;
  // A first guess from the rate, then set right against SlotDueNs itself, so that the
  // count and the due times never disagree by a rounding.
  const double slots = static_cast<double>(elapsedNs) * rate_ / 1e9;
  // With 4 pages at 1000 per second, page 1 after 10 ms gets (10 - 1) / 4 = 2; slots 1, 5 and 9
  // are due, so the count is 3.
  std::uint64_t k = slots > page ? static_cast<std::uint64_t>((slots - page) / pages_) : 0;
  while (k > 0 && DueNs(page, k) > elapsedNs) --k;
  while (DueNs(page, k + 1) <= elapsedNs) ++k;
  return k + 1;
}

bool PaceWindow::TryTake() {
  std::uint32_t out = outstanding_.load(std::memory_order_relaxed);
  do {
    if (out >= limit_) return false;
  } while (!outstanding_.compare_exchange_weak(out, out + 1, std::memory_order_relaxed));
  return true;
}

void PaceWindow::Release() {
  std::uint32_t out = outstanding_.load(std::memory_order_relaxed);
  do {
    // At zero nothing is subtracted, which keeps the unsigned count from wrapping.
    if (out == 0) return;
  } while (!outstanding_.compare_exchange_weak(out, out - 1, std::memory_order_relaxed));
}

PaceStep PaceDue(const PaceSchedule& schedule, PaceWindow& window, std::uint32_t page, std::uint64_t next,
                 std::uint64_t elapsedNs, const std::function<void(std::uint64_t slot)>& send) {
  PaceStep step;
  const std::uint64_t due = schedule.DueBy(page, elapsedNs);
  for (step.next = next; step.next < due; ++step.next) {
    if (window.TryTake()) {
      send(schedule.Slot(page, step.next));
      ++step.sent;
    } else {
      // A skipped send is given up, not postponed, since next moves past it as well.
      ++step.skipped;
    }
  }
  return step;
}

}  // namespace bench::load
