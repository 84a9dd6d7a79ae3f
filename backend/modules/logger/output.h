#pragma once

#include <string_view>

namespace logger {

/// Writes one finished line (or several) to standard error with a single write, under the
/// lock that every log output shares, so lines of different threads never interleave.
void writeLine(std::string_view line);

/// Returns once no line is half written; called before the process ends or replaces itself.
void flushOutput();

}  // namespace logger
