#include "load/placement.h"

#include <cmath>

namespace bench::load {

namespace {

/// The split pairs among pairs 0..j-1: floor(j * cross), so that pair j is split when the
/// count steps at j + 1. The small margin keeps shares such as 0.1 (not exact in binary)
/// from losing a step to rounding.
std::uint32_t splitBefore(std::uint32_t j, double cross) {
  return static_cast<std::uint32_t>(std::floor(static_cast<double>(j) * cross + 1e-9));
}

}  // namespace

PairPlace PlacePair(std::uint32_t j, double cross, unsigned nodes) {
  if (nodes < 2) return {};
  const std::uint32_t split = splitBefore(j, cross);
  if (splitBefore(j + 1, cross) > split) {
    const auto voice = static_cast<std::uint8_t>(split % 2);
    return {voice, static_cast<std::uint8_t>(1 - voice)};
  }
  const auto node = static_cast<std::uint8_t>((j - split) % 2);
  return {node, node};
}

std::uint8_t PlacePage(std::uint32_t j, unsigned nodes) {
  return nodes < 2 ? 0 : static_cast<std::uint8_t>(j % 2);
}

}  // namespace bench::load
