#include "load/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace bench::load {

void Fatal(const std::string& why) {
  std::fprintf(stderr, "relayLoad: %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(1);  // I/O threads are still running: no destructors
}

std::string FaultText(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void TaskEnd::operator()(const std::exception_ptr& fault) const {
  if (fault) Fatal(std::string("fault: ") + name + ": " + FaultText(fault));
}

}  // namespace bench::load
