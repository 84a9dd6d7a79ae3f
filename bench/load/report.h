#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "load/population.h"
#include "load/scenarios.h"
#include "load/storeProbe.h"

namespace bench::load {

// Each figure goes out as one line "result scenario=NAME key=value ...": bench/report.py
// reads them, and scripts/bench.sh shows them as they come. A figure that could not be
// taken is -1.

void PrintSetup(std::string_view what, const SetupFigures& figures);
/// `cross`: with two nodes, the share of pairs split across them (the line then has each
/// node's CPU, the engine's and the frames that crossed).
void PrintFlow(std::string_view scenario, std::uint32_t pairs, std::uint32_t inflight, const FlowResult& result,
               std::optional<double> cross = std::nullopt);
/// One node's memory around the idle pages: its VmRSS before and after, and its open pages.
struct NodeMemory {
  std::optional<long> beforeKiB, afterKiB;
  std::uint32_t open = 0;
};

/// `open` of the `conns` pages are open when the memory is read (disconnect samples close a few).
/// With two nodes, `nodes` holds each one's figures; the line's own are then both nodes' together.
void PrintIdle(std::uint32_t conns, std::uint32_t open, const SetupFigures& figures, std::optional<long> rssBeforeKiB,
               std::optional<long> rssAfterKiB, const std::vector<NodeMemory>& nodes = {});
void PrintDisconnect(std::uint32_t conns, const DisconnectResult& result);
void PrintStuck(std::uint32_t pairs, std::uint32_t inflight, const StuckResult& result);
void PrintStore(const StoreProbeResult& result);

}  // namespace bench::load
