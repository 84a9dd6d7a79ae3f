/*
 * Writes and removes the bench's player documents through the MongoDB C driver. The constructor
 * starts the driver, opens the handles and proves the connection with a ping; the other methods
 * each build a BSON command, filter or batch and run it on those handles, blocking until the
 * server answers. A driver error goes to FailMongo with the name of the step. The handles must be
 * gone before the driver is cleaned up, which the destructor sees to.
 */
#include "load/Seeder.h"

#include <string_view>

#include "common/players.h"
#include "load/mongoHandles.h"
#include "modules/util/util.h"

namespace bench::load {

namespace {

/// {uuid: {$in: [...]}} for the given players.
Bson uuidFilter(std::span<const Player> players) {
  // Two players "a" and "b" give {uuid: {$in: ["a", "b"]}}. BSON arrays are documents keyed "0",
  // "1" and so on, hence the number turned into text. The inner documents write into the outer
  // one's buffer, so they must be ended innermost first, before the filter is used.
  Bson filter;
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

}  // namespace

// Members are destroyed in reverse order, so the collection and database handles go before the
// client they came from.
struct Seeder::Handles {
  std::unique_ptr<mongoc_client_t, ClientDeleter> client;
  std::unique_ptr<mongoc_database_t, DatabaseDeleter> database;
  mongo::CollectionPtr players;
};

Seeder::Seeder(const std::string& uriText) : h_(std::make_unique<Handles>()) {
  StartDriver();
  // `db` points into `parsed`, which therefore has to live until the handles are made.
  ParsedUri parsed = ParseMongoUri(uriText);
  const char* db = parsed.database.c_str();
  bson_error_t error;
  h_->client.reset(mongoc_client_new_from_uri_with_error(parsed.uri.get(), &error));
  if (!h_->client) FailMongo("mongo client", error);
  mongoc_client_set_appname(h_->client.get(), "relayLoad");
  h_->database.reset(mongoc_client_get_database(h_->client.get(), db));
  h_->players.reset(mongoc_client_get_collection(h_->client.get(), db, "players"));
  // Creating a client does not connect yet; the ping forces it, so a wrong address or login shows
  // here and not at the first insert.
  Bson ping;
  BSON_APPEND_INT32(ping.get(), "ping", 1);
  if (!mongoc_database_command_simple(h_->database.get(), ping.get(), nullptr, nullptr, &error)) FailMongo("mongo ping", error);
}

Seeder::~Seeder() {
  // The handles are released by hand because the member would otherwise outlive this body, and the
  // driver must not be used after its cleanup.
  h_.reset();
  mongoc_cleanup();
}

void Seeder::CreateIndexes() {
  // One command per index: FerretDB drops the connection when a command names
  // several indexes that all exist already.
  for (const char* key : {"uuid", "voiceWebCode", "mobileWebCode", "voiceSessionToken", "mobileSessionToken"}) {
    Bson command;
    // The command's name has to be the first key. For "uuid" the whole reads {createIndexes:
    // "players", indexes: [{key: {uuid: 1}, name: "uuid_1"}]}.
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
      FailMongo("createIndexes", error);
  }
}

void Seeder::RemoveBenchPlayers() {
  Bson filter;
  // The anchor limits the match to uuids that begin with the prefix; the prefix itself is read as
  // a regular expression.
  std::string pattern(1, '^');
  pattern += players::uuidPrefix;
  BSON_APPEND_REGEX(filter.get(), "uuid", pattern.c_str(), "");
  bson_error_t error;
  if (!mongoc_collection_delete_many(h_->players.get(), filter.get(), nullptr, nullptr, &error))
    FailMongo("remove old bench players", error);
}

void Seeder::Insert(std::span<const Player> batch) {
  // The driver reports an empty bulk as an error, so an empty batch has to end here.
  if (batch.empty()) return;
  std::unique_ptr<mongoc_bulk_operation_t, BulkDeleter> bulk(
      mongoc_collection_create_bulk_operation_with_opts(h_->players.get(), nullptr));
  for (const Player& p : batch) {
    Bson doc;
    AppendText(doc.get(), "uuid", p.uuid);
    // Empty fields are left out of the document, not stored as "". A player with a voiceWebCode
    // never gets a voiceSessionToken here, even when a voiceToken is set.
    if (!p.voiceWebCode.empty()) AppendText(doc.get(), "voiceWebCode", p.voiceWebCode);
    if (!p.mobileWebCode.empty()) AppendText(doc.get(), "mobileWebCode", util::DigestSecret(p.mobileWebCode));
    if (p.voiceWebCode.empty() && !p.voiceToken.empty()) AppendText(doc.get(), "voiceSessionToken", util::DigestSecret(p.voiceToken));
    mongoc_bulk_operation_insert(bulk.get(), doc.get());
  }
  bson_error_t error;
  if (!mongoc_bulk_operation_execute(bulk.get(), nullptr, &error)) FailMongo("insert players", error);
}

void Seeder::Remove(std::span<const Player> batch) {
  if (batch.empty()) return;
  Bson filter = uuidFilter(batch);
  bson_error_t error;
  if (!mongoc_collection_delete_many(h_->players.get(), filter.get(), nullptr, nullptr, &error))
    FailMongo("remove players", error);
}

}  // namespace bench::load
