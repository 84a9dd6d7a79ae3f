#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace api::v1::login {

/// Counts failed logins per client address and refuses an address that has had too many.
///
/// Each address has a fixed window that opens at its first failure and lasts `window`. Once
/// `maxFailures` failures fall into it, the address is refused until the window ends; at the end
/// the address starts afresh, and its next failure opens a new window. A refused attempt is no
/// failure (nothing was tried), and a success clears nothing: a player's own fresh codes must not
/// buy more guesses. So one address gets at most `maxFailures` guesses per window.
///
/// The table holds at most `capacity` addresses. Windows are kept in the order they opened,
/// which is the order they end in, so expired ones are dropped from the front as time passes;
/// when the table is full, the window that would end soonest makes room for a new one.
/// Every call takes one mutex for a hash look-up and a few list links: logins on several I/O
/// threads share one table. The time is the caller's, so tests step it.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds defaultWindow{60};
  static constexpr std::size_t defaultCapacity = 16384;

  /// maxFailures 0 refuses nobody and keeps no table.
  explicit LoginThrottle(std::int64_t maxFailures, std::chrono::seconds window = defaultWindow,
                         std::size_t capacity = defaultCapacity);

  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  /// None when address may try a login at `now`; else the whole seconds until its window ends
  /// (at least 1), for Retry-After.
  std::optional<std::chrono::seconds> Refusal(std::string_view address, Clock::time_point now);

  /// Counts one failed login of address. When this failure is the one that reaches the limit,
  /// the whole seconds the address is refused for; else none. Failures that race past the
  /// limit on other threads get none, so the caller warns once per address and window.
  std::optional<std::chrono::seconds> NoteFailure(std::string_view address, Clock::time_point now);

  /// The addresses refused at `now`.
  std::size_t ThrottledAddresses(Clock::time_point now);

  /// The addresses in the table at `now` (expired windows not counted).
  std::size_t TrackedAddresses(Clock::time_point now);

  std::int64_t MaxFailures() const { return maxFailures_; }
  std::chrono::seconds Window() const { return window_; }

 private:
  struct Entry {
    std::string address;
    Clock::time_point opened;
    std::int64_t failures = 0;
  };
  using Entries = std::list<Entry>;

  bool throttled(const Entry& e) const { return e.failures >= maxFailures_; }
  std::chrono::seconds secondsLeft(const Entry& e, Clock::time_point now) const;
  void dropExpired(Clock::time_point now);
  void erase(Entries::iterator it);

  const std::int64_t maxFailures_;
  const std::chrono::seconds window_;
  const std::size_t capacity_;

  std::mutex mutex_;
  Entries byOpening_;  // oldest window first
  // Keys view the entries' own address strings: a list node never moves.
  std::unordered_map<std::string_view, Entries::iterator> byAddress_;
  std::size_t throttled_ = 0;  // entries at or past the limit
};

}  // namespace api::v1::login
