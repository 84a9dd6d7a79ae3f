/*
 * Tracks open sends and probes by seq under one mutex, with a second index of published sends by
 * place. An entry starts in Open; Published gives a send its place, and it leaves through Cancel,
 * a bounce or a barrier, a probe through Cancel or its answer. Whatever removes an entry with a
 * place removes that place under the same lock, so the index never names a missing entry.
 */
#include "modules/cluster/PendingTable.h"

#include <algorithm>
#include <unordered_map>

namespace cluster {

std::optional<std::uint64_t> PendingTable::Open(std::uint64_t owner, SlotKind kind) {
  std::lock_guard lock(mu_);
  // A refused open uses up no seq.
  if (entries_.size() >= max_) return std::nullopt;
  const std::uint64_t seq = nextSeq_++;
  entries_.emplace(seq, Entry{owner, kind});
  return seq;
}

void PendingTable::Published(std::uint64_t seq, std::uint64_t leader) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(seq);
  // Probes never get a place, so no barrier resolves them. A send already resolved or already
  // placed is left as it is.
  if (it == entries_.end() || it->second.kind != SlotKind::Send || it->second.place != 0) return;
  it->second.place = ++places_;
  byPlace_.emplace(it->second.place, seq);
  if (leader == 0) return;
  // With the leader gone, the send stays open by itself, for a barrier to resolve.
  if (auto lead = entries_.find(leader); lead != entries_.end()) lead->second.followers.push_back(seq);
}

void PendingTable::Cancel(std::uint64_t seq) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(seq);
  if (it == entries_.end()) return;
  if (it->second.place != 0) byPlace_.erase(it->second.place);
  entries_.erase(it);
}

std::uint64_t PendingTable::BarrierMark() {
  std::lock_guard lock(mu_);
  return places_;
}

std::vector<PendingTable::Resolved> PendingTable::Bounce(std::uint64_t seq) {
  std::vector<Resolved> out;
  std::lock_guard lock(mu_);
  auto it = entries_.find(seq);
  if (it == entries_.end() || it->second.kind != SlotKind::Send) {
    ++late_;
    return out;
  }
  // Moved out first, since taking the leader erases the entry that holds the list.
  const std::vector<std::uint64_t> followers = std::move(it->second.followers);
  out.push_back(*takeLocked(seq, SlotKind::Send));
  // A barrier resolves a message's sends together (they were published in one pass), so the
  // followers are open exactly when their leader is.
  for (const std::uint64_t follower : followers)
    if (auto resolved = takeLocked(follower, SlotKind::Send)) out.push_back(*resolved);
  return out;
}

std::optional<PendingTable::Resolved> PendingTable::Answer(std::uint64_t seq) { return take(seq, SlotKind::Probe); }

std::optional<PendingTable::Resolved> PendingTable::take(std::uint64_t seq, SlotKind kind) {
  std::lock_guard lock(mu_);
  return takeLocked(seq, kind);
}

// Needs mu_ held. A seq of the other kind counts as not found and stays open; only a missed send
// adds to the late count.
std::optional<PendingTable::Resolved> PendingTable::takeLocked(std::uint64_t seq, SlotKind kind) {
  auto it = entries_.find(seq);
  if (it == entries_.end() || it->second.kind != kind) {
    if (kind == SlotKind::Send) ++late_;
    return std::nullopt;
  }
  const Resolved resolved{it->second.owner, seq};
  if (it->second.place != 0) byPlace_.erase(it->second.place);
  entries_.erase(it);
  return resolved;
}

std::vector<PendingTable::Resolved> PendingTable::BarrierArrived(std::uint64_t mark) {
  std::vector<Resolved> out;
  std::unordered_map<std::uint64_t, std::size_t> ownerAt;  // owner -> its place in out
  std::lock_guard lock(mu_);
  // Places are sorted, so this stops at the first one past the mark: with places 1, 2 and 3 open,
  // mark 2 resolves 1 and 2 and leaves 3.
  while (!byPlace_.empty() && byPlace_.begin()->first <= mark) {
    const std::uint64_t seq = byPlace_.begin()->second;
    byPlace_.erase(byPlace_.begin());
    auto it = entries_.find(seq);
    const std::uint64_t owner = it->second.owner;
    entries_.erase(it);
    const auto [at, fresh] = ownerAt.try_emplace(owner, out.size());
    if (fresh)
      out.push_back(Resolved{owner, seq});
    else
      out[at->second].seq = std::max(out[at->second].seq, seq);
  }
  return out;
}

std::size_t PendingTable::Unresolved() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t PendingTable::AwaitingBarrier() const {
  std::lock_guard lock(mu_);
  return byPlace_.size();
}

std::uint64_t PendingTable::LateBounces() const {
  std::lock_guard lock(mu_);
  return late_;
}

}  // namespace cluster
