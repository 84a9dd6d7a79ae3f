#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/Address.h"

namespace bench::load {

enum class Mode { Backend, Baseline };
enum class Scenario { Relay, Fanout, Idle, Disconnect };

/// The command line of relayLoad.
struct Options {
  Address web;
  Address mc;
  std::string accessKey;
  std::string mongoUri;          ///< backend mode: where the players are seeded
  Mode mode = Mode::Backend;
  std::vector<Scenario> scenarios;
  std::uint32_t pairs = 100;     ///< relay and fanout
  double duration = 5;           ///< measured seconds per throughput scenario
  double warmup = 1;             ///< unmeasured seconds before each throughput scenario
  std::uint32_t inflight = 4;    ///< frames in flight per page (relay) or per player (fanout)
  std::uint32_t idleConns = 10000;  ///< idle and disconnect
  /// Population sizes at which disconnect samples are taken while connecting up to
  /// idleConns (one population serves them all); empty = at idleConns alone.
  std::vector<std::uint32_t> disconnectAt;
  std::uint32_t samples = 5;     ///< disconnect, per size
  int serverPid = 0;             ///< for memory and CPU figures; 0 = unknown
  unsigned threads = 0;
  std::uint32_t concurrency = 64;   ///< logins and connects at once
  std::uint32_t seedWindow = 10;    ///< players in the store at once; 0 = all
  double connectTimeout = 30;    ///< per connect, handshake and first answer
  double timeout = 170;          ///< the whole run; the tool gives up after it

  bool Has(Scenario s) const;
};

/// Parses argv; prints the usage and exits with status 2 on a mistake.
Options ParseOptions(int argc, char** argv);

}  // namespace bench::load
