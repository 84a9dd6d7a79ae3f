#pragma once

#include <string>

/// Redirects standard error (file descriptor 2) into a temporary file until Stop.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  /// Restores standard error and returns what was written meanwhile.
  std::string Stop();

 private:
  int saved_ = -1;
  int file_ = -1;
};
