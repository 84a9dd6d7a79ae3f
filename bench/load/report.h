#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "load/Population.h"
#include "load/scenarios.h"
#include "load/storeProbe.h"

namespace bench::load {

// Each figure goes out as one line "result scenario=NAME key=value ...": bench/report.py
// reads them, and scripts/bench.sh shows them as they come. A figure that could not be
// taken is -1.

void PrintSetup(std::string_view what, const SetupFigures& figures);
void PrintFlow(std::string_view scenario, std::uint32_t pairs, std::uint32_t inflight, const FlowResult& result);
/// `open` of the `conns` pages are open when the memory is read (disconnect samples close a few).
void PrintIdle(std::uint32_t conns, std::uint32_t open, const SetupFigures& figures, std::optional<long> rssBeforeKiB,
               std::optional<long> rssAfterKiB);
void PrintDisconnect(std::uint32_t conns, const DisconnectResult& result);
void PrintStuck(std::uint32_t pairs, std::uint32_t inflight, const StuckResult& result);
void PrintStore(const StoreProbeResult& result);

}  // namespace bench::load
