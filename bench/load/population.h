#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "load/placement.h"

namespace bench::load {

class IoPool;
struct Options;
class Seeder;
class Traffic;
class WsClient;

/// What the setup steps share: the run's options, its I/O threads, the store (null for
/// the baseline, which needs none) and the frame logic that new clients are wired to.
struct Setup {
  IoPool& io;
  const Options& options;
  Seeder* seeder;
  Traffic& traffic;
};

/// The connections a group of scenarios drives; page j is player first + j.
struct Population {
  std::uint32_t first = 0;
  std::vector<std::shared_ptr<WsClient>> voice;
  std::vector<std::shared_ptr<WsClient>> mobile;
  std::shared_ptr<WsClient> proxy;  ///< always on node 0
  std::vector<PairPlace> place;     ///< page j's nodes (an idle page's mobile entry repeats its voice's)
  std::vector<std::uint32_t> stuck;  ///< the pairs (j) whose voice page never reads
};

/// How long the setup took.
struct SetupFigures {
  double seconds = 0;       ///< from the first store call or connect to the last probe answered
  double storeSeconds = 0;  ///< of which this tool spent in its own store calls (seeding, removing)
  std::uint32_t pages = 0;
};

/// The k-th of n indexes spread evenly over [0, count), none at an end.
std::uint32_t SpreadIndex(std::uint32_t k, std::uint32_t n, std::uint32_t count);

/// Connects the game server "proxy-1" (it must be there before any page, so that no
/// disconnection notice is lost). Ends the run when it fails.
void ConnectProxy(Setup& setup, Population& population);

/// `count` players with both pages: logged in through the login routes (backend) or
/// named by their cookies (baseline), then connected and probed; `stuck` of them, spread
/// over the rest, are stuck pairs. Ends the run when a page fails.
SetupFigures ConnectPairs(Setup& setup, Population& population, std::uint32_t first, std::uint32_t count,
                          std::uint32_t stuck = 0);

/// Makes the clients of `count` players, first..first+count-1, with a voice page each
/// (nothing is connected yet).
void AddVoicePages(Setup& setup, Population& population, std::uint32_t first, std::uint32_t count);

/// Connects and probes voice pages [from, to) of the population; their session tokens
/// are seeded directly. Ends the run when a page fails.
SetupFigures ConnectVoicePages(Setup& setup, Population& population, std::uint32_t from, std::uint32_t to);

/// Resets every connection and waits (bounded) until all have ended.
void CloseAll(Setup& setup, Population& population);

}  // namespace bench::load
