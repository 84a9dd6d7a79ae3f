#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "modules/logger/logger.h"

namespace logger {

/// A local calendar time to the second and its offset east of UTC.
struct LocalTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int utcOffsetSeconds = 0;
};

/// t in the process's time zone.
LocalTime ToLocalTime(std::time_t t);

/// Appends v bare when it holds only A-Z a-z 0-9 - . _ / @ ^ + (or nothing), else quoted
/// and escaped as Go's strconv.Quote does.
void AppendQuoted(std::string& out, std::string_view v);

/// Appends one levelled line with its line feed: key=value pairs when terminal is false,
/// the coloured form with the seconds since start when it is true. No field when tag is empty.
void AppendLevelledLine(std::string& out, Level level, std::string_view msg, std::string_view tag,
                        const LocalTime& now, std::int64_t secondsSinceStart, bool terminal);

/// Appends one plain-log line: "YYYY/MM/DD hh:mm:ss message" and a line feed.
void AppendPlainLine(std::string& out, std::string_view msg, const LocalTime& now);

}  // namespace logger
