/*
 * Queues one connection's slots and outputs in arrival order and hands back whatever has reached
 * the front with nothing open before it. Bounce, Answer and Barrier close slots, then release()
 * pops the closed front; the caller runs the returned outputs.
 */
#include "modules/cluster/Sequencer.h"

namespace cluster {

bool Sequencer::Open(std::uint64_t seq, SlotKind kind) {
  if (any_ && seq <= lastSeq_) return false;
  any_ = true;
  lastSeq_ = seq;
  items_.push_back(Item{true, kind, false, seq, {}});
  ++open_;
  return true;
}

std::vector<Sequencer::Output> Sequencer::Emit(Output output) {
  // release() leaves the queue empty or headed by an open slot, so any queued item means this
  // output must wait.
  if (items_.empty()) {
    std::vector<Output> now;
    now.push_back(std::move(output));
    return now;
  }
  // Stored as already closed, so it leaves as soon as the slots ahead do.
  items_.push_back(Item{false, SlotKind::Send, true, 0, std::move(output)});
  return {};
}

std::vector<Sequencer::Output> Sequencer::Bounce(std::uint64_t seq, Output output) {
  return close(seq, SlotKind::Send, std::move(output));
}

std::vector<Sequencer::Output> Sequencer::Answer(std::uint64_t seq, Output output) {
  return close(seq, SlotKind::Probe, std::move(output));
}

std::vector<Sequencer::Output> Sequencer::Barrier(std::uint64_t upToSeq) {
  for (Item& item : items_) {
    if (!item.slot) continue;
    if (item.seq > upToSeq) break;  // slots are in seq order
    if (item.kind == SlotKind::Send && !item.closed) {
      item.closed = true;
      --open_;
    }
  }
  return release();
}

std::vector<Sequencer::Output> Sequencer::close(std::uint64_t seq, SlotKind kind, Output output) {
  for (Item& item : items_) {
    if (!item.slot || item.seq != seq) continue;
    if (item.closed || item.kind != kind) break;
    item.closed = true;
    item.output = std::move(output);
    --open_;
    return release();
  }
  ++late_;
  return {};
}

std::vector<Sequencer::Output> Sequencer::release() {
  std::vector<Output> out;
  // With slot 5, output A and slot 7 queued, Barrier(5) returns A and stops at 7.
  while (!items_.empty() && items_.front().closed) {
    if (items_.front().output) out.push_back(std::move(items_.front().output));
    items_.pop_front();
  }
  return out;
}

}  // namespace cluster
