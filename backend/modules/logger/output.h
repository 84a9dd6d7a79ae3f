#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace logger {

/// What the log output holds for standard error at most while it waits for the output to take
/// it; lines past it are dropped whole and counted.
inline constexpr std::size_t maxHeldBytes = 4 << 20;

/// How long flushOutput waits for an output that takes nothing.
inline constexpr std::chrono::seconds flushLimit{2};

/// Queues one finished line (or several) for standard error and returns without waiting: the
/// output's own thread writes them, whole lines only and in order, so lines of different
/// threads never interleave.
void writeLine(std::string_view line);

/// Returns once every line queued so far is written (the calling thread's collected lines
/// included), or after flushLimit when standard error takes nothing; called before the process
/// ends or replaces itself.
void flushOutput();

/// From now on the calling thread's lines are collected until handOverLinesOfThisThread.
void collectLinesOfThisThread();

/// Queues the calling thread's collected lines for standard error, in their order.
void handOverLinesOfThisThread();

/// The lines dropped since the process started because the output held maxHeldBytes.
std::uint64_t droppedLines();

}  // namespace logger
