#pragma once

#include <exception>
#include <string>

namespace bench::load {

/// Prints the reason and ends the process with status 1.
[[noreturn]] void Fatal(const std::string& why);

/// The completion of a task that nobody awaits, in place of a bare `detached` (which drops
/// the fault without a word): a fault of any type ends the run through Fatal with
/// "fault: <name>: <text>", the text as the backend words a fault (executors::WhatOf). A run
/// that went on with one of its tasks dead would print figures that do not hold.
struct TaskEnd {
  const char* name;
  void operator()(const std::exception_ptr& fault) const;
};

}  // namespace bench::load
