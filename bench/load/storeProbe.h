#pragma once

#include <cstdint>
#include <string>

namespace bench::load {

class Seeder;

/// What the store alone manages: the backend's session-token look-up, back to back.
struct StoreProbeResult {
  std::uint32_t documents = 0;  ///< in the collection during the probe
  std::uint32_t clients = 0;    ///< look-ups at once, each on a pooled connection of its own
  double seconds = 0;
  std::uint64_t finds = 0;
  double findsPerSecond = 0;
  std::uint64_t p50Ns = 0, p99Ns = 0;
  std::uint64_t misses = 0;  ///< look-ups that found nothing or failed (there should be none)
};

/// Seeds `documents` session players from index `first` on, runs the look-up that admits
/// and registers a page ({$or: [{voiceSessionToken: d}, {mobileSessionToken: d}]}, one
/// document) from `clients` threads for `seconds`, and removes the players again.
/// Blocks the calling thread, which must not be an I/O thread. Throws on a store failure.
StoreProbeResult ProbeStore(const std::string& uri, Seeder& seeder, std::uint32_t first, std::uint32_t documents,
                            std::uint32_t clients, double seconds);

}  // namespace bench::load
