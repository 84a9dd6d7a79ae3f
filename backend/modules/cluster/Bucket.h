#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors/Error.h"

namespace cluster {

class Link;

/// A key-value bucket of the engine (JetStream), in memory, one value per key. Every call
/// waits for the engine's answer: call it from a thread of its own, never from an I/O thread,
/// the link's thread or a delivery thread (the answer arrives through the link).
class Bucket {
 public:
  /// Binds to the bucket, making it when there is none.
  static errors::Result<std::unique_ptr<Bucket>> Open(Link& link, const std::string& name);
  ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  /// Sets key to value, whatever it held.
  errors::Error Put(const std::string& key, const std::string& value);
  /// Sets key to value only when the key has no value yet: false when another got there first.
  errors::Result<bool> Create(const std::string& key, const std::string& value);
  /// Empties key only while it still holds value (compare-and-set on its revision): false when
  /// it holds something else or nothing.
  errors::Result<bool> ClearIf(const std::string& key, const std::string& value);
  /// Removes key, whatever it holds; no error when there is none.
  errors::Error Remove(const std::string& key);
  /// Every key with a value, and the value.
  errors::Result<std::vector<std::pair<std::string, std::string>>> Entries();

  struct Impl;

 private:
  explicit Bucket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cluster
