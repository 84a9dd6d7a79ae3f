#pragma once

#include <string>
#include <utility>

namespace errors {

/// The outcome of an operation that can fail: empty on success, else the
/// failure's text. Logged as its text, or as "<nil>" when empty.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}

  explicit operator bool() const { return failed_; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  bool failed_ = false;
};

}  // namespace errors
