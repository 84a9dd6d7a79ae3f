/*
 * Counts dropped messages by place and limits the warnings about them across threads without a
 * lock. Note raises a per-place total, which WriteMetrics exports, and a shared count of
 * unreported drops, which the thread that wins the right to warn takes whole. ArrivedOn's values
 * index the totals and both text tables, so their orders must match.
 */
#include "modules/cluster/Undecodable.h"

#include "modules/logger/logger.h"
#include "platform/metrics/metrics.h"

namespace cluster {
namespace {

constexpr const char* names[] = {"page", "server", "inbox", "heartbeat"};
constexpr const char* places[] = {"a page's subject", "a game server's subject", "this node's inbox",
                                  "the heartbeats"};

}  // namespace

std::uint64_t Undecodable::Note(ArrivedOn on, const errors::Error& why, Clock::time_point now) {
  counts_[static_cast<std::size_t>(on)].fetch_add(1, std::memory_order_relaxed);
  unreported_.fetch_add(1, std::memory_order_relaxed);
  // 0 stands for never: a clock that reads 0 is taken as 1.
  const Clock::rep at = now.time_since_epoch().count() == 0 ? 1 : now.time_since_epoch().count();
  // With a one-second interval, a first drop warns at once and returns 1; drops 0.2, 0.5 and 0.9 s
  // later return 0; one at 1.1 s reports 4.
  Clock::rep last = lastWarning_.load(std::memory_order_relaxed);
  // Whoever moves the time of the last warning on is the one that warns.
  if (last != 0 && at - last < interval_.count()) return 0;
  // The strong form cannot fail spuriously, which would skip a warning that is due.
  if (!lastWarning_.compare_exchange_strong(last, at, std::memory_order_relaxed)) return 0;
  const std::uint64_t reported = unreported_.exchange(0, std::memory_order_relaxed);
  const char* where = places[static_cast<std::size_t>(on)];
  if (reported == 1)
    logger::Cluster.Warning(std::string("dropped a message on ") + where + " that did not decode:", why);
  else
    logger::Cluster.Warning("dropped", reported, std::string("messages that did not decode since the last such warning; the last, on ") +
                                                     where + ":",
                            why);
  return reported;
}

void Undecodable::WriteMetrics(std::string& out) const {
  metrics::WriteFamily(out, "relay_cluster_undecodable_total", "counter",
                       "Messages from the engine dropped because they did not decode, by where they arrived.");
  for (std::size_t i = 0; i < std::size(names); ++i)
    metrics::WriteSample(out, "relay_cluster_undecodable_total", {{"on", names[i]}},
                         static_cast<double>(counts_[i].load(std::memory_order_relaxed)));
}

}  // namespace cluster
