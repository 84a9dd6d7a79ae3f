#pragma once

#include <chrono>
#include <string>

namespace mongo {

/// The store operations, as the metrics name them.
enum class Operation { FindPlayerByWebCode, StartWebSession, SetMobileWebCode, FindPlayerBySessionToken };

/// How one ended: a look-up that matches no document is no failure of the store.
enum class Outcome { Ok, NoDocument, Failed, TimedOut };

/// Counts one finished operation and its duration.
void CountOperation(Operation op, Outcome outcome, std::chrono::steady_clock::duration took);

/// Appends the store's metrics in the Prometheus text format: operations by kind and outcome,
/// and their durations.
void WriteMetrics(std::string& out);

}  // namespace mongo
