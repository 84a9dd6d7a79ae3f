#pragma once

#include <cstdint>

namespace bench::load {

/// The node (0 = the first web address, 1 = the second) that each page of a pair connects to.
struct PairPlace {
  std::uint8_t voice = 0;
  std::uint8_t mobile = 0;

  bool Split() const { return voice != mobile; }
};

/// Where pair j goes when `nodes` (1 or 2) nodes take pages and a share `cross` (0 to 1) of
/// the pairs is split across them. The split pairs are spread evenly over the indexes (any
/// run of pairs holds its share of them, give or take one), and both kinds take turns
/// between the nodes: the split pairs alternate which node holds the voice page, the others
/// which node holds both pages. So each node holds half the pages and half the voice pages
/// (give or take two) at every share, and only the crossing traffic differs.
PairPlace PlacePair(std::uint32_t j, double cross, unsigned nodes);

/// Where the voice page of player j goes when it has no mobile page (the idle pages): the
/// nodes in turn.
std::uint8_t PlacePage(std::uint32_t j, unsigned nodes);

}  // namespace bench::load
