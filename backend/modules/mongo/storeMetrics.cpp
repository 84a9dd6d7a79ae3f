/*
 * Keeps a counter per outcome and a duration histogram for each store operation, and renders them
 * as metrics text. CountOperation updates the table and WriteMetrics reads it, both through
 * stats(), which builds it on first use.
 */
#include "modules/mongo/storeMetrics.h"

#include <array>

#include "platform/metrics/metrics.h"

namespace mongo {

namespace {

// Indexed by the value of Operation, so the order must follow the enum; the length also sizes the
// table, and an enumerator without a name here would index past its end.
constexpr std::array<const char*, 4> operationNames = {"find_player_by_web_code", "start_web_session",
                                                       "set_mobile_web_code", "find_player_by_session_token"};
// In the order of Outcome: Failed is exported as "error", TimedOut as "timeout".
constexpr std::array<const char*, 4> outcomeNames = {"ok", "no_document", "error", "timeout"};

struct OperationStats {
  std::array<metrics::Counter, outcomeNames.size()> outcomes;
  metrics::Histogram seconds{metrics::DurationBuckets()};
};

std::array<OperationStats, operationNames.size()>& stats() {
  static auto* all = new std::array<OperationStats, operationNames.size()>;  // bumped until the process ends
  return *all;
}

}  // namespace

void CountOperation(Operation op, Outcome outcome, std::chrono::steady_clock::duration took) {
  auto& s = stats()[static_cast<std::size_t>(op)];
  s.outcomes[static_cast<std::size_t>(outcome)].Add();
  s.seconds.Observe(std::chrono::duration<double>(took).count());
}

void WriteMetrics(std::string& out) {
  metrics::WriteFamily(out, "relay_store_operations_total", "counter", "Player store operations, by kind and outcome.");
  for (std::size_t op = 0; op < operationNames.size(); ++op)
    for (std::size_t o = 0; o < outcomeNames.size(); ++o)
      metrics::WriteSample(out, "relay_store_operations_total", {{"op", operationNames[op]}, {"outcome", outcomeNames[o]}},
                           static_cast<double>(stats()[op].outcomes[o].Value()));
  // A second pass over the operations, because the text format wants all samples of a family
  // together under its header.
  metrics::WriteFamily(out, "relay_store_operation_seconds", "histogram", "Durations of player store operations.");
  for (std::size_t op = 0; op < operationNames.size(); ++op)
    metrics::WriteHistogram(out, "relay_store_operation_seconds", {{"op", operationNames[op]}}, stats()[op].seconds);
}

}  // namespace mongo
