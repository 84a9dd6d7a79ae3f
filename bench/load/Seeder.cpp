#include "load/Seeder.h"

#include <mongoc/mongoc.h>

#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/Players.h"

namespace bench::load {

namespace {

struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct DatabaseDeleter {
  void operator()(mongoc_database_t* d) const { mongoc_database_destroy(d); }
};
struct BulkDeleter {
  void operator()(mongoc_bulk_operation_t* b) const { mongoc_bulk_operation_destroy(b); }
};
struct UriDeleter {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
/// An owned bson_t (a plain class: the type's alignment attribute keeps it out of unique_ptr).
class Bson {
 public:
  Bson() : doc_(bson_new()) {}
  Bson(Bson&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
  Bson& operator=(Bson&&) = delete;
  Bson(const Bson&) = delete;
  ~Bson() {
    if (doc_) bson_destroy(doc_);
  }
  bson_t* get() const { return doc_; }

 private:
  bson_t* doc_;
};

Bson newBson() { return Bson(); }

[[noreturn]] void fail(std::string_view what, const bson_error_t& error) {
  throw std::runtime_error(std::string(what) + ": " + error.message);
}

void appendText(bson_t* doc, const char* key, std::string_view value) {
  bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

/// {uuid: {$in: [...]}} for the given players.
Bson uuidFilter(std::span<const Player> players) {
  Bson filter = newBson();
  bson_t in, list;
  bson_append_document_begin(filter.get(), "uuid", -1, &in);
  bson_append_array_begin(&in, "$in", -1, &list);
  for (std::size_t i = 0; i < players.size(); ++i) {
    const std::string key = std::to_string(i);
    bson_append_utf8(&list, key.c_str(), -1, players[i].uuid.c_str(), static_cast<int>(players[i].uuid.size()));
  }
  bson_append_array_end(&in, &list);
  bson_append_document_end(filter.get(), &in);
  return filter;
}

/// Passes the driver's messages on, except the one FerretDB provokes at every shutdown:
/// it has no "endSessions" command, which costs nothing.
void driverLog(mongoc_log_level_t level, const char* domain, const char* message, void* data) {
  if (level == MONGOC_LOG_LEVEL_WARNING && std::string_view(message).find("endSessions") != std::string_view::npos)
    return;
  mongoc_log_default_handler(level, domain, message, data);
}

}  // namespace

struct Seeder::Handles {
  std::unique_ptr<mongoc_client_t, ClientDeleter> client;
  std::unique_ptr<mongoc_database_t, DatabaseDeleter> database;
  std::unique_ptr<mongoc_collection_t, CollectionDeleter> players;
};

Seeder::Seeder(const std::string& uriText) : h_(std::make_unique<Handles>()) {
  mongoc_init();
  mongoc_log_set_handler(driverLog, nullptr);
  bson_error_t error;
  std::unique_ptr<mongoc_uri_t, UriDeleter> uri(mongoc_uri_new_with_error(uriText.c_str(), &error));
  if (!uri) fail("mongo URI", error);
  const char* db = mongoc_uri_get_database(uri.get());
  if (!db || !*db) db = mongoc_uri_get_auth_source(uri.get());
  if (!db || !*db) throw std::runtime_error("mongo URI names no database (path or authSource)");
  h_->client.reset(mongoc_client_new_from_uri_with_error(uri.get(), &error));
  if (!h_->client) fail("mongo client", error);
  mongoc_client_set_appname(h_->client.get(), "relayLoad");
  h_->database.reset(mongoc_client_get_database(h_->client.get(), db));
  h_->players.reset(mongoc_client_get_collection(h_->client.get(), db, "players"));
  Bson ping = newBson();
  BSON_APPEND_INT32(ping.get(), "ping", 1);
  if (!mongoc_database_command_simple(h_->database.get(), ping.get(), nullptr, nullptr, &error)) fail("mongo ping", error);
}

Seeder::~Seeder() {
  h_.reset();
  mongoc_cleanup();
}

void Seeder::CreateIndexes() {
  // One command per index: FerretDB drops the connection when a command names
  // several indexes that all exist already.
  for (const char* key : {"uuid", "voiceWebCode", "mobileWebCode", "voiceSessionToken", "mobileSessionToken"}) {
    Bson command;
    BSON_APPEND_UTF8(command.get(), "createIndexes", "players");
    bson_t indexes, index, keys;
    bson_append_array_begin(command.get(), "indexes", -1, &indexes);
    bson_append_document_begin(&indexes, "0", -1, &index);
    bson_append_document_begin(&index, "key", -1, &keys);
    BSON_APPEND_INT32(&keys, key, 1);
    bson_append_document_end(&index, &keys);
    const std::string name = std::string(key) + "_1";
    BSON_APPEND_UTF8(&index, "name", name.c_str());
    bson_append_document_end(&indexes, &index);
    bson_append_array_end(command.get(), &indexes);
    bson_error_t error;
    if (!mongoc_database_write_command_with_opts(h_->database.get(), command.get(), nullptr, nullptr, &error))
      fail("createIndexes", error);
  }
}

void Seeder::RemoveBenchPlayers() {
  Bson filter = newBson();
  std::string pattern(1, '^');
  pattern += players::uuidPrefix;
  BSON_APPEND_REGEX(filter.get(), "uuid", pattern.c_str(), "");
  bson_error_t error;
  if (!mongoc_collection_delete_many(h_->players.get(), filter.get(), nullptr, nullptr, &error))
    fail("remove old bench players", error);
}

void Seeder::Insert(std::span<const Player> batch) {
  if (batch.empty()) return;
  std::unique_ptr<mongoc_bulk_operation_t, BulkDeleter> bulk(
      mongoc_collection_create_bulk_operation_with_opts(h_->players.get(), nullptr));
  for (const Player& p : batch) {
    Bson doc;
    appendText(doc.get(), "uuid", p.uuid);
    if (!p.voiceWebCode.empty()) appendText(doc.get(), "voiceWebCode", p.voiceWebCode);
    if (!p.mobileWebCode.empty()) appendText(doc.get(), "mobileWebCode", Sha256Hex(p.mobileWebCode));
    if (p.voiceWebCode.empty() && !p.voiceToken.empty()) appendText(doc.get(), "voiceSessionToken", Sha256Hex(p.voiceToken));
    mongoc_bulk_operation_insert(bulk.get(), doc.get());
  }
  bson_error_t error;
  if (!mongoc_bulk_operation_execute(bulk.get(), nullptr, &error)) fail("insert players", error);
}

void Seeder::Remove(std::span<const Player> batch) {
  if (batch.empty()) return;
  Bson filter = uuidFilter(batch);
  bson_error_t error;
  if (!mongoc_collection_delete_many(h_->players.get(), filter.get(), nullptr, nullptr, &error))
    fail("remove players", error);
}

}  // namespace bench::load
