/*
 * Starts the MongoDB C driver and turns its error reports into C++ exceptions. StartDriver has to
 * run before other driver calls. ParseMongoUri goes through FailMongo when the text does not
 * parse, and otherwise returns the URI with a database name that is never empty.
 */
#include "load/mongoHandles.h"

#include <mutex>
#include <stdexcept>

namespace bench::load {

namespace {

/// Passes the driver's messages on, except the one FerretDB provokes at every shutdown:
/// it has no "endSessions" command, which costs nothing.
void driverLog(mongoc_log_level_t level, const char* domain, const char* message, void* data) {
  if (level == MONGOC_LOG_LEVEL_WARNING && std::string_view(message).find("endSessions") != std::string_view::npos)
    return;
  mongoc_log_default_handler(level, domain, message, data);
}

}  // namespace

void FailMongo(std::string_view what, const bson_error_t& error) {
  throw std::runtime_error(std::string(what) + ": " + error.message);
}

void AppendText(bson_t* doc, const char* key, std::string_view value) {
  // The -1 has the driver measure the key, which must therefore be null-terminated; the value goes
  // with its own length and need not be.
  bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

void StartDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(driverLog, nullptr);
  });
}

ParsedUri ParseMongoUri(const std::string& text) {
  bson_error_t error;
  ParsedUri parsed;
  parsed.uri.reset(mongoc_uri_new_with_error(text.c_str(), &error));
  if (!parsed.uri) FailMongo("mongo URI", error);
  const char* db = mongoc_uri_get_database(parsed.uri.get());
  // An empty name counts as none: without a path, authSource=bench yields bench.
  if (!db || !*db) db = mongoc_uri_get_auth_source(parsed.uri.get());
  if (!db || !*db) throw std::runtime_error("mongo URI names no database (path or authSource)");
  parsed.database = db;
  return parsed;
}

}  // namespace bench::load
