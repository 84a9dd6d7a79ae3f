// relayLoad: the client side of the benchmark. Seeds players, logs their pages in,
// connects them and drives one or more scenarios against the backend or the
// baseline forwarder, printing one "result" line per figure.

#include <sodium.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "load/fatal.h"
#include "load/IoPool.h"
#include "load/Options.h"
#include "load/population.h"
#include "load/procStats.h"
#include "load/report.h"
#include "load/scenarios.h"
#include "load/Seeder.h"
#include "load/storeProbe.h"
#include "load/sync.h"
#include "load/Traffic.h"
#include "load/WsClient.h"

namespace {

using namespace bench::load;

/// The stuck pairs of a population of `pairs`: the share asked for, at least one.
std::uint32_t stuckPairs(const Options& o) {
  if (!o.Has(Scenario::Stuck)) return 0;
  return std::clamp(static_cast<std::uint32_t>(o.pairs * o.stuckShare + 0.5), 1u, o.pairs);
}

void runPairScenarios(Setup& setup) {
  const Options& o = setup.options;
  Population pop;
  if (o.Has(Scenario::Fanout)) ConnectProxy(setup, pop);
  PrintSetup("pairs", ConnectPairs(setup, pop, 0, o.pairs, stuckPairs(o)));
  const auto cross = o.Nodes() == 2 ? std::optional<double>(o.cross) : std::nullopt;
  if (o.Has(Scenario::Relay)) PrintFlow("relay", o.pairs, o.inflight, RunRelay(setup, pop), cross);
  if (o.Has(Scenario::Fanout)) PrintFlow("fanout", o.pairs, o.inflight, RunFanout(setup, pop), cross);
  if (o.Has(Scenario::Stuck)) PrintStuck(o.pairs, o.inflight, RunStuck(setup, pop));
  CloseAll(setup, pop);
}

/// FerretDB's own look-up rate with the collection as small as the seeding keeps it:
/// alone, and with as many at once as the backend's pooled connections.
void runStoreProbe(Setup& setup, std::uint32_t first) {
  const Options& o = setup.options;
  const std::uint32_t documents = o.seedWindow == 0 ? o.idleConns : o.seedWindow * o.seedDepth;
  for (std::uint32_t clients : {1u, o.storeClients})
    PrintStore(ProbeStore(o.mongoUri, *setup.seeder, first, documents, clients, o.duration));
}

/// Each node's VmRSS (node 0's alone with one node); nullopt where unknown.
std::vector<std::optional<long>> nodesResidentKiB(const Options& o) {
  std::vector<std::optional<long>> kib;
  for (int pid : {o.serverPid, o.serverPid2}) {
    kib.push_back(pid ? ResidentKiB(pid) : std::nullopt);
    if (o.Nodes() == 1) break;
  }
  return kib;
}

/// Each node's memory figures for PrintIdle: none with one node (the line's own are its).
std::vector<NodeMemory> nodeMemory(const Population& pop, std::uint32_t connected,
                                   const std::vector<std::optional<long>>& before,
                                   const std::vector<std::optional<long>>& after) {
  if (before.size() < 2) return {};
  std::vector<NodeMemory> nodes(before.size());
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    nodes[n].beforeKiB = before[n];
    nodes[n].afterKiB = after[n];
  }
  for (std::uint32_t j = 0; j < connected; ++j)
    if (!pop.voice[j]->Ended()) ++nodes[pop.place[j].voice].open;
  return nodes;
}

/// Both nodes' VmRSS together; nullopt when either is unknown.
std::optional<long> sum(const std::vector<std::optional<long>>& kib) {
  long total = 0;
  for (const auto& k : kib) {
    if (!k) return std::nullopt;
    total += *k;
  }
  return total;
}

void runIdleScenarios(Setup& setup, std::uint32_t first) {
  const Options& o = setup.options;
  Population pop;
  ConnectProxy(setup, pop);
  const auto before = nodesResidentKiB(o);
  AddVoicePages(setup, pop, first, o.idleConns);

  // One population grows through every size asked for, so that no page is seeded and
  // connected twice however many sizes are sampled.
  std::vector<std::uint32_t> stages = o.disconnectAt;
  if (stages.back() != o.idleConns) stages.push_back(o.idleConns);
  SetupFigures figures;
  std::uint32_t connected = 0, closed = 0;
  for (std::uint32_t size : stages) {
    if (size <= connected) continue;
    const SetupFigures stage = ConnectVoicePages(setup, pop, connected, size);
    figures.seconds += stage.seconds;
    figures.storeSeconds += stage.storeSeconds;
    figures.pages += stage.pages;
    connected = size;
    if (size == o.idleConns && o.Has(Scenario::Idle)) {
      // Let the server finish what the last answers set going before its memory is read.
      RunOnIo(setup.io.Shared(), Pause(std::chrono::milliseconds(300)));
      const auto after = nodesResidentKiB(o);
      PrintIdle(connected, connected - closed, figures, sum(before), sum(after), nodeMemory(pop, connected, before, after));
    }
    const bool sampled = std::find(o.disconnectAt.begin(), o.disconnectAt.end(), size) != o.disconnectAt.end();
    if (o.Has(Scenario::Disconnect) && sampled) {
      const DisconnectResult r = RunDisconnect(setup, pop, connected);
      closed += static_cast<std::uint32_t>(r.millis.size()) + r.timeouts;
      PrintDisconnect(size, r);
    }
  }
  CloseAll(setup, pop);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  RaiseOpenFilesLimit();
  const Options options = ParseOptions(argc, argv);
  if (sodium_init() < 0) Fatal("libsodium failed to start");

  std::unique_ptr<Seeder> seeder;
  if (options.mode == Mode::Backend) {
    try {
      seeder = std::make_unique<Seeder>(options.mongoUri);
      seeder->RemoveBenchPlayers();
      seeder->CreateIndexes();
    } catch (const std::exception& e) {
      Fatal(e.what());
    }
  }

  const bool pairGroup = options.Has(Scenario::Relay) || options.Has(Scenario::Fanout) || options.Has(Scenario::Stuck);
  const bool idleGroup = options.Has(Scenario::Idle) || options.Has(Scenario::Disconnect);
  const std::uint32_t players = (pairGroup ? options.pairs : 0) + (idleGroup ? options.idleConns : 0);

  IoPool io(options.threads);
  int status = 0;
  {
    Traffic traffic(io.Shared(), players, options.inflight, options.stuckFrame);
    Setup setup{io, options, seeder.get(), traffic};
    try {
      // The probe's players follow every other's indexes.
      if (options.Has(Scenario::Store)) runStoreProbe(setup, players);
      if (pairGroup) runPairScenarios(setup);
      // Idle players follow the pairs' indexes, so no uuid is reused within a run.
      if (idleGroup) runIdleScenarios(setup, pairGroup ? options.pairs : 0);
      if (seeder) seeder->RemoveBenchPlayers();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "relayLoad: %s\n", e.what());
      status = 1;
    }
    // Before the traffic goes: the clients' handlers refer to it.
    io.Stop();
  }
  return status;
}
