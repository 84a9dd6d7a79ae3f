#pragma once

#include <string>
#include <utility>

namespace errors {

/// What kind of failure an error is, for callers that act on it; its text is for the log.
enum class Kind {
  Other,             ///< any failure without a kind of its own
  ConnectionClosed,  ///< the connection is closed, or closing: nothing more is written to it
  QueueFull,         ///< the frame would have taken the connection's outgoing queue past its bound
  OverShare,         ///< the frame would have taken past its share a queue that others share: not queued
  NoDocument,        ///< a store look-up matched no document
  TimedOut,          ///< a store operation (or ping) did not end within its bound
  Refused,           ///< a store operation refused at once: its lane's queue is full
};

/// The outcome of an operation that can fail: empty on success, else the failure's text, its
/// kind and, where one is known, its cause for callers to act on (for a WebSocket connection that
/// the peer closed, the close code). Logged as its text, or as "<nil>" when empty. Never dropped
/// unread: a caller that has nothing to do with a failure says why where it casts it to void.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}
  Error(Kind kind, std::string text) : text_(std::move(text)), failed_(true), kind_(kind) {}
  /// A WebSocket close: the peer's code (1005 when it gave none, 1006 when TCP ended without one).
  Error(std::string text, int closeCode) : text_(std::move(text)), failed_(true), closeCode_(closeCode) {}

  explicit operator bool() const { return failed_; }
  const std::string& Text() const { return text_; }
  Kind GetKind() const { return kind_; }
  /// The close code of a close, else 0.
  int CloseCode() const { return closeCode_; }

 private:
  std::string text_;
  bool failed_ = false;
  Kind kind_ = Kind::Other;
  int closeCode_ = 0;
};

/// A result together with the error that may have kept it from being made: a pair (first the
/// result, second the error), and, like Error, never dropped unread.
template <class T>
struct [[nodiscard]] Result : std::pair<T, Error> {
  using std::pair<T, Error>::pair;
};

}  // namespace errors
