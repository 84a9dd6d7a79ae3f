#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Address.h"

namespace bench::load {

enum class Mode { Backend, Baseline };
enum class Scenario { Relay, Fanout, Stuck, Idle, Disconnect, Store };

/// The command line of relayLoad.
struct Options {
  Address web;
  Address mc;
  /// A second node's web listener: pages then go to both nodes as PlacePair says, the game
  /// server still to --mc (the first node's).
  std::optional<Address> web2;
  double cross = 0;  ///< the share of pairs whose two pages are on different nodes (with web2)
  std::string accessKey;
  std::string mongoUri;          ///< backend mode: where the players are seeded
  Mode mode = Mode::Backend;
  std::vector<Scenario> scenarios;
  std::uint32_t pairs = 100;     ///< relay and fanout
  double duration = 5;           ///< measured seconds per throughput scenario
  double warmup = 1;             ///< unmeasured seconds before each throughput scenario
  std::uint32_t inflight = 4;    ///< frames in flight per page (relay) or per player (fanout)
  /// Relay: frames a second offered across all sending pages, each page on a schedule and
  /// at most `inflight` out; 0 = closed loop (each arrival sends the next frame).
  double rate = 0;
  std::uint32_t idleConns = 10000;  ///< idle and disconnect
  /// Population sizes at which disconnect samples are taken while connecting up to
  /// idleConns (one population serves them all); empty = at idleConns alone.
  std::vector<std::uint32_t> disconnectAt;
  std::uint32_t samples = 5;     ///< disconnect, per size
  int serverPid = 0;             ///< for memory and CPU figures; 0 = unknown
  int serverPid2 = 0;            ///< the second node, the same figures for it; 0 = unknown
  int enginePid = 0;             ///< the message engine joining the nodes, for its CPU; 0 = unknown
  /// The perf program that counts --server-pid's system calls in each measured window;
  /// "" = none counted.
  std::string perf;
  unsigned threads = 0;
  double stuckShare = 0.01;          ///< stuck: the share of pairs whose voice page never reads
  std::uint32_t stuckRate = 64;      ///< stuck: frames per second each stuck pair's mobile page is to send it
  std::uint32_t stuckFrame = 16384;  ///< stuck: bytes per such frame
  int stuckReceiveBuffer = 4096;     ///< stuck: SO_RCVBUF of a stuck voice page
  std::uint32_t concurrency = 64;    ///< players being set up at once
  std::uint32_t seedWindow = 10;     ///< players seeded (and removed) together; 0 = all up front, none removed
  std::uint32_t seedDepth = 3;       ///< windows in the store at once
  std::uint32_t storeClients = 20;   ///< store: look-ups at once, as many as the backend's pooled connections
  double connectTimeout = 30;    ///< per connect, handshake and first answer
  double noticeTimeout = 10;     ///< disconnect: how long a sample waits for its notice

  bool Has(Scenario s) const;
  /// The nodes that take pages: 2 with web2, else 1.
  unsigned Nodes() const { return web2 ? 2 : 1; }
  /// The web listener of node 0 or 1.
  const Address& Web(unsigned node) const { return node == 1 && web2 ? *web2 : web; }
};

/// Parses argv; prints the usage and exits with status 2 on a mistake.
Options ParseOptions(int argc, char** argv);

}  // namespace bench::load
