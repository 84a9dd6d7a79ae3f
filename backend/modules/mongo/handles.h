#pragma once

#include <mongoc/mongoc.h>

#include <memory>
#include <utility>

namespace mongo {

// Move-only owners of the driver's C handles, so that no path leaks or frees twice.

struct UriDeleter {
  void operator()(mongoc_uri_t* p) const { mongoc_uri_destroy(p); }
};
struct PoolDeleter {
  void operator()(mongoc_client_pool_t* p) const { mongoc_client_pool_destroy(p); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* p) const { mongoc_collection_destroy(p); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* p) const { mongoc_cursor_destroy(p); }
};

/// A parsed connection URI.
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;
/// The driver's thread-safe client pool.
using PoolPtr = std::unique_ptr<mongoc_client_pool_t, PoolDeleter>;
/// A collection handle, valid while the client it came from is held.
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
/// A find cursor, valid while the client it came from is held.
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;
/// A heap BSON document (bson_new, BCON_NEW). Not a unique_ptr: bson_t's alignment
/// attribute does not survive as a template argument.
class BsonPtr {
 public:
  explicit BsonPtr(bson_t* doc) : doc_(doc) {}
  BsonPtr(BsonPtr&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
  BsonPtr& operator=(BsonPtr&&) = delete;
  BsonPtr(const BsonPtr&) = delete;
  BsonPtr& operator=(const BsonPtr&) = delete;
  ~BsonPtr() {
    if (doc_) bson_destroy(doc_);
  }

  bson_t* get() const { return doc_; }

 private:
  bson_t* doc_;
};

/// A client popped from a pool, pushed back when this goes out of scope.
/// Pop blocks while all of the pool's clients are in use.
class PooledClient {
 public:
  explicit PooledClient(mongoc_client_pool_t* pool) : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
  PooledClient(PooledClient&& other) noexcept
      : pool_(other.pool_), client_(std::exchange(other.client_, nullptr)) {}
  PooledClient& operator=(PooledClient&&) = delete;
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  ~PooledClient() {
    if (client_) mongoc_client_pool_push(pool_, client_);
  }

  mongoc_client_t* get() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

}  // namespace mongo
