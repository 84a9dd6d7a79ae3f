/*
 * Swaps descriptor 2 for an already unlinked temporary file, then restores it in Stop and reads
 * the file back.
 */
#include "StderrCapture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "modules/logger/logger.h"

StderrCapture::StderrCapture() {
  char path[] = "/tmp/mongoTest-stderr.XXXXXX";
  file_ = ::mkstemp(path);
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(path);
  // Output still buffered belongs to the old target; unflushed, it would land in the capture.
  logger::Flush();
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  Stop();
  if (file_ >= 0) ::close(file_);
}

std::string StderrCapture::Stop() {
  // A second call, such as the destructor's after an explicit Stop, returns empty.
  if (saved_ < 0) return {};
  logger::Flush();
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
  std::string out;
  char buf[4096];
  ssize_t n;
  // Reads from offset 0 whatever the file position is after the writes.
  for (off_t at = 0; (n = ::pread(file_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, std::size_t(n));
  return out;
}
