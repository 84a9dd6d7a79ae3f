#pragma once

#include <map>
#include <string>
#include <vector>

#include "modules/mongo/handles.h"

/// A document as the tests compare it: key to value, without _id; string values as they
/// stand, any other value as "<bson type N>".
using Doc = std::map<std::string, std::string>;

/// Direct access to the players collection through a driver pool of its own, for seeding
/// documents and reading them back. Failures throw.
class Seeder {
 public:
  Seeder(const std::string& uri, std::string database);

  /// Fails (throws) unless the server answers with these credentials.
  void Ping() const;
  /// Removes every document of the collection.
  void Clear() const;
  /// Inserts a document whose values are all strings.
  void Insert(const Doc& doc) const;
  /// Inserts a document given as extended JSON, for values that are not strings.
  void InsertJson(const std::string& json) const;
  /// Every document of the collection in the server's natural order.
  std::vector<Doc> All() const;
  /// The first document whose `key` equals the string `value`; empty when none does.
  Doc Find(const std::string& key, const std::string& value) const;

 private:
  void insert(const bson_t* doc) const;
  std::vector<Doc> find(const bson_t* filter) const;

  mongo::PoolPtr pool_;
  std::string database_;
};
