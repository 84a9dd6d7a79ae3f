#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/Error.h"

namespace cluster {

class Link;

/// One key's value in a bucket and its revision, which a write or a delete by compare-and-set
/// names. A delete leaves a marker as the key's last entry: deleted, with what the delete wrote
/// as its value.
struct BucketEntry {
  std::string key, value;
  std::uint64_t revision = 0;
  bool deleted = false;
  bool operator==(const BucketEntry&) const = default;
};

/// A key-value bucket of the engine (JetStream) on file storage, one value per key, so that it
/// outlives a restart of an engine that keeps its store. Every call waits for the engine's
/// answer, at most half a second: call it from a thread of its own, never from an I/O thread, the
/// link's thread or a delivery thread (the answer arrives through the link).
class Bucket {
 public:
  /// Binds to the bucket, making it (with that many replicas) when there is none. One made
  /// before with other settings is kept as it is (Adopted()).
  static errors::Result<std::unique_ptr<Bucket>> Open(Link& link, const std::string& name, int replicas);
  ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  /// Whether Open found the bucket there with settings other than its own (memory storage, other
  /// replicas), and kept it so.
  bool Adopted() const;
  /// Whether the bucket is there at all: an engine restarted without its store has none.
  errors::Result<bool> Exists();
  /// Makes the bucket again, empty, after it was found missing.
  errors::Error Make();

  /// The key's value and revision; nullopt when it has none (never set, or deleted).
  errors::Result<std::optional<BucketEntry>> Read(const std::string& key);
  /// The key's last entry, its value or the marker of its delete: nullopt when nothing was ever
  /// written there (or the bucket was made again since). One call to the engine, as Read.
  errors::Result<std::optional<BucketEntry>> ReadLast(const std::string& key);
  /// Sets key to value when its revision is still `revision` (0: when it has no value): the new
  /// revision, or 0 when the entry changed meanwhile and nothing was written.
  errors::Result<std::uint64_t> Write(const std::string& key, const std::string& value, std::uint64_t revision);
  /// Deletes key when its revision is still `revision`: false when it changed meanwhile. The
  /// delete's marker carries `marker` (ReadLast shows it).
  errors::Result<bool> DeleteIf(const std::string& key, std::uint64_t revision, const std::string& marker = {});
  /// Sets key to value only when the key has no value yet: false when another got there first.
  errors::Result<bool> Create(const std::string& key, const std::string& value);
  /// Deletes key, whatever it holds; no error when there is none.
  errors::Error Remove(const std::string& key);
  /// Every key with a value, its value and revision; deleted keys are not among them.
  errors::Result<std::vector<BucketEntry>> Entries();

  struct Impl;

 private:
  explicit Bucket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cluster
