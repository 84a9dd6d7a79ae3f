/*
 * Counts the frames of one flow in per-thread slots, so that recording needs no lock, and adds the
 * slots up when Collect is called. Sent and received counts always run; latencies, crossings and
 * skips are recorded only while Measure is on.
 */
#include "load/Meter.h"

namespace bench::load {

namespace {

std::atomic<std::size_t> nextThreadSlot{0};

// Each thread keeps the slot number it first drew; more threads than slots share the last one.
std::size_t threadSlot(std::size_t slotCount) {
  // The counter serves the whole program, so a thread has the same slot number in every Meter.
  thread_local std::size_t slot = nextThreadSlot++;
  return slot < slotCount ? slot : slotCount - 1;
}

void bump(std::atomic<std::uint64_t>& counter) {
  // A separate load and store cost less than an atomic increment, but lose no count only while one
  // thread writes the counter.
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

Meter::Meter() : slots_(std::make_unique<std::array<Slot, slotCount>>()) {}

Meter::Slot& Meter::mine() { return (*slots_)[threadSlot(slotCount)]; }

void Meter::Sent() { bump(mine().sent); }

void Meter::Received(std::uint64_t latencyNs, bool crossed) {
  Slot& slot = mine();
  bump(slot.received);
  if (!measuring_.load(std::memory_order_relaxed)) return;
  slot.latency.Record(latencyNs);
  if (crossed) bump(slot.crossed);
}

void Meter::Skipped(std::uint64_t count) {
  if (count == 0 || !measuring_.load(std::memory_order_relaxed)) return;
  Slot& slot = mine();
  slot.skipped.store(slot.skipped.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
}

Meter::Totals Meter::Collect() const {
  Totals t;
  t.latency = std::make_shared<Histogram>();
  for (const Slot& slot : *slots_) {
    t.sent += slot.sent.load(std::memory_order_relaxed);
    t.received += slot.received.load(std::memory_order_relaxed);
    t.measuredCrossing += slot.crossed.load(std::memory_order_relaxed);
    t.skipped += slot.skipped.load(std::memory_order_relaxed);
    t.latency->Add(slot.latency);
  }
  // Taken from the merged histogram, which holds measured arrivals only.
  t.measured = t.latency->Count();
  return t;
}

}  // namespace bench::load
