#pragma once

#include <cstdint>

#include "modules/logger/logger.h"

namespace servers {

/// Starts (once; later calls do nothing) the coarse clock that FrameLogBudget reads: a counter
/// of whole seconds that a timer on the first I/O context advances. A frame then costs one
/// relaxed load instead of a clock read.
void StartFrameLogClock();

/// How many "message received" lines one connection may write a second. Past the cap its frames
/// go unlogged and, at most once a second, one line says how many; the reader's end says the rest.
/// One connection's reader owns it (no lock).
class FrameLogBudget {
 public:
  /// cap 0: every line.
  FrameLogBudget(std::int64_t cap, const logger::Logger& log, logger::Level level) : cap_(cap), log_(log), level_(level) {}
  FrameLogBudget(const FrameLogBudget&) = delete;
  FrameLogBudget& operator=(const FrameLogBudget&) = delete;
  ~FrameLogBudget() { reportSkipped(); }

  /// Whether this frame's line is written.
  bool Take() {
    if (cap_ == 0) return true;
    const std::uint32_t now = currentSecond();
    if (now != second_) {
      reportSkipped();
      second_ = now;
      logged_ = 0;
    }
    if (logged_ < cap_) {
      ++logged_;
      return true;
    }
    ++skipped_;
    return false;
  }

 private:
  static std::uint32_t currentSecond();
  void reportSkipped();

  const std::int64_t cap_;
  const logger::Logger& log_;
  const logger::Level level_;
  std::uint32_t second_ = 0;
  std::int64_t logged_ = 0;
  std::uint64_t skipped_ = 0;
};

}  // namespace servers
