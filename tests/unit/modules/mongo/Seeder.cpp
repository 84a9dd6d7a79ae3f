#include "Seeder.h"

#include <stdexcept>

namespace {

Doc toDoc(const bson_t* doc) {
  Doc out;
  bson_iter_t it;
  bson_iter_init(&it, doc);
  while (bson_iter_next(&it)) {
    const std::string key = bson_iter_key(&it);
    if (key == "_id") continue;
    if (BSON_ITER_HOLDS_UTF8(&it)) {
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&it, &length);
      out[key] = std::string(text, length);
    } else {
      out[key] = "<bson type " + std::to_string(int(bson_iter_type(&it))) + ">";
    }
  }
  return out;
}

}  // namespace

Seeder::Seeder(const std::string& uri, std::string database) : database_(std::move(database)) {
  bson_error_t error{};
  mongo::UriPtr parsed(mongoc_uri_new_with_error(uri.c_str(), &error));
  if (!parsed) throw std::runtime_error(std::string("seeder URI: ") + error.message);
  pool_.reset(mongoc_client_pool_new_with_error(parsed.get(), &error));
  if (!pool_) throw std::runtime_error(std::string("seeder pool: ") + error.message);
  mongoc_client_pool_set_error_api(pool_.get(), MONGOC_ERROR_API_VERSION_2);
}

void Seeder::Ping() const {
  mongo::PooledClient client(pool_.get());
  mongo::BsonPtr command(BCON_NEW("ping", BCON_INT32(1)));
  bson_error_t error{};
  if (!mongoc_client_command_simple(client.get(), database_.c_str(), command.get(), nullptr, nullptr, &error))
    throw std::runtime_error(std::string("ping: ") + error.message);
}

void Seeder::Clear() const {
  mongo::PooledClient client(pool_.get());
  mongo::CollectionPtr players(mongoc_client_get_collection(client.get(), database_.c_str(), "players"));
  mongo::BsonPtr all(bson_new());
  bson_error_t error{};
  if (!mongoc_collection_delete_many(players.get(), all.get(), nullptr, nullptr, &error))
    throw std::runtime_error(std::string("clear: ") + error.message);
}

void Seeder::Insert(const Doc& doc) const {
  mongo::BsonPtr b(bson_new());
  for (const auto& [key, value] : doc)
    bson_append_utf8(b.get(), key.c_str(), -1, value.data(), static_cast<int>(value.size()));
  insert(b.get());
}

void Seeder::InsertJson(const std::string& json) const {
  bson_error_t error{};
  mongo::BsonPtr b(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), ssize_t(json.size()), &error));
  if (!b.get()) throw std::runtime_error(std::string("json: ") + error.message);
  insert(b.get());
}

void Seeder::insert(const bson_t* doc) const {
  mongo::PooledClient client(pool_.get());
  mongo::CollectionPtr players(mongoc_client_get_collection(client.get(), database_.c_str(), "players"));
  bson_error_t error{};
  if (!mongoc_collection_insert_one(players.get(), doc, nullptr, nullptr, &error))
    throw std::runtime_error(std::string("insert: ") + error.message);
}

std::vector<Doc> Seeder::All() const {
  mongo::BsonPtr all(bson_new());
  return find(all.get());
}

Doc Seeder::Find(const std::string& key, const std::string& value) const {
  mongo::BsonPtr filter(bson_new());
  bson_append_utf8(filter.get(), key.c_str(), -1, value.data(), static_cast<int>(value.size()));
  auto docs = find(filter.get());
  return docs.empty() ? Doc{} : docs.front();
}

std::vector<Doc> Seeder::find(const bson_t* filter) const {
  mongo::PooledClient client(pool_.get());
  mongo::CollectionPtr players(mongoc_client_get_collection(client.get(), database_.c_str(), "players"));
  mongo::CursorPtr cursor(mongoc_collection_find_with_opts(players.get(), filter, nullptr, nullptr));
  std::vector<Doc> out;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) out.push_back(toDoc(doc));
  bson_error_t error{};
  if (mongoc_cursor_error(cursor.get(), &error)) throw std::runtime_error(std::string("find: ") + error.message);
  return out;
}
