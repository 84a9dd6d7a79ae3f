#pragma once

#include <exception>
#include <string>

namespace bench::load {

/// Prints the reason and ends the process with status 1.
[[noreturn]] void Fatal(const std::string& why);

/// A fault's text: a std::exception's what(), "unknown exception" for any other throw.
std::string FaultText(const std::exception_ptr& fault);

/// The completion of a task that nobody awaits, in place of a bare `detached` (which drops
/// the fault without a word): a fault of any type ends the run through Fatal with
/// "fault: <name>: <text>". A run that went on with one of its tasks dead would print
/// figures that do not hold.
struct TaskEnd {
  const char* name;
  void operator()(const std::exception_ptr& fault) const;
};

}  // namespace bench::load
