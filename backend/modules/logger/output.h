#pragma once

#include <string_view>

namespace logger {

/// Queues one finished line (or several) for standard error and writes what has queued up,
/// whole lines only and in order, so lines of different threads never interleave.
void writeLine(std::string_view line);

/// Returns once every queued line is written (the calling thread's collected lines included);
/// called before the process ends or replaces itself.
void flushOutput();

/// From now on the calling thread's lines are collected until handOverLinesOfThisThread.
void collectLinesOfThisThread();

/// Queues the calling thread's collected lines for standard error, in their order.
void handOverLinesOfThisThread();

}  // namespace logger
