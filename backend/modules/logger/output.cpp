#include "modules/logger/output.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace logger {

namespace {

std::mutex& outputLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

void writeLine(std::string_view line) {
  std::lock_guard hold(outputLock());
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken standard error
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void flushOutput() { std::lock_guard hold(outputLock()); }

}  // namespace logger
