#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace util {

/// Counts failed guesses (logins, admissions) per client address and refuses an address that has
/// had too many.
///
/// Each address has a fixed window that opens at its first look-up that did not succeed and
/// lasts `window`. Once `maxFailures` failures fall into it, the address is refused until the
/// window ends; at the end the address starts afresh. A refused attempt is no failure (nothing was
/// tried), and a success clears nothing: a player's own fresh codes must not buy more guesses.
///
/// A guess reserves its failure before its look-up starts (Reserve) and then either confirms it
/// (Fail) or gives it back (Release: a success, or a look-up that could not tell, such as a store
/// error). Failures and reservations together never pass the limit, so N guesses raced at once
/// still try at most `maxFailures`; the others are answered Busy.
///
/// The table holds at most `capacity` addresses. When a new address finds it full, the window
/// that ends soonest among those neither throttled nor with a guess in flight makes room; when
/// there is none, the new address is refused (Full) rather than a block forgotten.
/// Every call takes one mutex for a hash look-up and a few links: guesses on several I/O threads
/// share one table. The time is the caller's, so tests step it.
class FailureThrottle {
  struct Entry;
  using Entries = std::list<Entry>;  // a list of an incomplete type is allowed: Entry follows below

 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds defaultWindow{60};
  static constexpr std::size_t defaultCapacity = 16384;

  /// What Reserve answers.
  enum class Verdict {
    Granted,  ///< the look-up may go ahead; its failure is reserved
    Blocked,  ///< the address is throttled until its window ends
    Busy,     ///< the address's remaining guesses are all in flight
    Full,     ///< a new address, and the table holds only addresses it must not forget
  };

  /// A failure reserved for one look-up. Unless Fail confirms it, it is given back when the
  /// reservation goes (so a coroutine that ends early never leaks one). Move-only.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { Release(); }

    /// Confirms the failure. When it is the one that reaches the limit, the whole seconds the
    /// address is refused for (so the caller warns once per address and window); else none.
    std::optional<std::chrono::seconds> Fail(Clock::time_point now);
    /// Gives the failure back: the look-up succeeded, or could not tell.
    void Release();

   private:
    friend class FailureThrottle;
    Reservation(FailureThrottle* owner, Entries::iterator entry) : owner_(owner), entry_(entry) {}
    FailureThrottle* owner_ = nullptr;  // null: nothing reserved (or the limit is off)
    Entries::iterator entry_{};         // the entry, which stays while it has reservations
  };

  struct Answer {
    Verdict verdict = Verdict::Granted;
    std::chrono::seconds retryAfter{0};  ///< for a refusal: whole seconds, at least 1
    Reservation reservation;             ///< for Granted
  };

  /// maxFailures 0 refuses nobody and keeps no table.
  explicit FailureThrottle(std::int64_t maxFailures, std::chrono::seconds window = defaultWindow,
                           std::size_t capacity = defaultCapacity);

  FailureThrottle(const FailureThrottle&) = delete;
  FailureThrottle& operator=(const FailureThrottle&) = delete;

  /// Reserves one failure for a look-up from `address` at `now`, or says why not.
  Answer Reserve(std::string_view address, Clock::time_point now);

  /// The addresses refused at `now`.
  std::size_t ThrottledAddresses(Clock::time_point now);

  /// The addresses in the table at `now` (ended windows not counted).
  std::size_t TrackedAddresses(Clock::time_point now);

  std::int64_t MaxFailures() const { return maxFailures_; }
  std::chrono::seconds Window() const { return window_; }

 private:
  struct Entry {
    std::string address;
    Clock::time_point opened;
    std::uint64_t seq = 0;  // the order windows opened in: the eviction order
    std::int64_t failures = 0;
    std::int64_t pending = 0;  // reserved and not yet confirmed or given back
    bool evictable = false;    // listed in evictable_
  };

  bool throttled(const Entry& e) const { return e.failures >= maxFailures_; }
  std::chrono::seconds secondsLeft(const Entry& e, Clock::time_point now) const;
  void dropExpired(Clock::time_point now);
  void refile(Entries::iterator it);
  void erase(Entries::iterator it);
  std::optional<std::chrono::seconds> fail(Entries::iterator it, Clock::time_point now);
  void release(Entries::iterator it);

  const std::int64_t maxFailures_;
  const std::chrono::seconds window_;
  const std::size_t capacity_;

  std::mutex mutex_;
  Entries byOpening_;  // oldest window first
  // Keys view the entries' own address strings: a list node never moves.
  std::unordered_map<std::string_view, Entries::iterator> byAddress_;
  // The entries a full table may drop (neither throttled nor with a guess in flight), oldest first.
  std::map<std::uint64_t, Entries::iterator> evictable_;
  std::uint64_t nextSeq_ = 0;
  std::size_t throttled_ = 0;  // entries at or past the limit
};

}  // namespace util
