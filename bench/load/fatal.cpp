#include "load/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "platform/executors/executors.h"

namespace bench::load {

void Fatal(const std::string& why) {
  std::fprintf(stderr, "relayLoad: %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(1);  // I/O threads are still running: no destructors
}

void TaskEnd::operator()(const std::exception_ptr& fault) const {
  if (fault) Fatal(std::string("fault: ") + name + ": " + executors::WhatOf(fault));
}

}  // namespace bench::load
