#pragma once

#include <mongoc/mongoc.h>

#include <memory>
#include <string>
#include <string_view>

#include "modules/mongo/handles.h"

namespace bench::load {

// Owners of the MongoDB C driver's handles that the backend has no use for (the rest are the
// store's own, modules/mongo/handles.h), shared by the seeder and the store probe.
struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
struct DatabaseDeleter {
  void operator()(mongoc_database_t* d) const { mongoc_database_destroy(d); }
};
struct BulkDeleter {
  void operator()(mongoc_bulk_operation_t* b) const { mongoc_bulk_operation_destroy(b); }
};

/// A new, empty document of one's own.
struct Bson : mongo::BsonPtr {
  Bson() : BsonPtr(bson_new()) {}
};

/// Throws the driver's error with what failed.
[[noreturn]] void FailMongo(std::string_view what, const bson_error_t& error);

void AppendText(bson_t* doc, const char* key, std::string_view value);

/// Starts the driver (once per process) with a log handler that keeps quiet about what
/// FerretDB provokes at every shutdown.
void StartDriver();

/// The parsed URI and the database it names (its path, else its authSource). Throws when it names none.
struct ParsedUri {
  mongo::UriPtr uri;
  std::string database;
};
ParsedUri ParseMongoUri(const std::string& text);

}  // namespace bench::load
