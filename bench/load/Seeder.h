#pragma once

#include <memory>
#include <span>
#include <string>

#include "load/credentials.h"

namespace bench::load {

/// The bench's access to the `players` collection, through the MongoDB C driver.
/// Its calls block: the coordinator thread makes them, never an I/O thread.
class Seeder {
 public:
  /// Connects to the database the URI names (its path, else its authSource). Throws on failure.
  explicit Seeder(const std::string& uri);
  ~Seeder();
  Seeder(const Seeder&) = delete;
  Seeder& operator=(const Seeder&) = delete;

  /// Indexes on the five keys that the backend filters by; it creates none itself.
  void CreateIndexes();
  /// Removes every document that an earlier run left (uuid with the bench prefix).
  void RemoveBenchPlayers();
  /// Login players get {uuid, voiceWebCode, digest of mobileWebCode}; session players
  /// {uuid, digest of voiceToken}.
  void Insert(std::span<const Player> players);
  /// Removes these players' documents.
  void Remove(std::span<const Player> players);

 private:
  struct Handles;
  std::unique_ptr<Handles> h_;
};

}  // namespace bench::load
