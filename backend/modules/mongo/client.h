#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "modules/mongo/handles.h"
#include "platform/errors/Error.h"

namespace mongo {

/// The driver's client pool from which every operation borrows a connection;
/// it holds at most maxPoolSize of them and makes callers wait for a free one.
class Client {
 public:
  explicit Client(PoolPtr pool) : pool_(std::move(pool)) {}

  /// Blocks while all pooled clients are in use.
  PooledClient Pop() const { return PooledClient(pool_.get()); }

 private:
  PoolPtr pool_;
};

/// One collection of one database, opened on a pooled client for each operation.
class Collection {
 public:
  /// A pooled client and the collection on it; the client returns to the pool with this.
  struct Lease {
    PooledClient client;
    CollectionPtr collection;
  };

  Collection(const Client& client, std::string database, std::string name, std::chrono::milliseconds limit)
      : client_(client), database_(std::move(database)), name_(std::move(name)), limit_(limit) {}

  /// Blocks while all pooled clients are in use.
  Lease Open() const;

  /// Sends {ping: 1} to the collection's database and waits for the answer. Blocks.
  errors::Error PingBlocking() const;

  /// How long a caller waits for one operation on the collection, whatever the driver does.
  std::chrono::milliseconds Limit() const { return limit_; }

 private:
  const Client& client_;
  std::string database_;
  std::string name_;
  std::chrono::milliseconds limit_;
};

/// A client started on one URI and the players collection of one database.
struct Store {
  std::unique_ptr<Client> client;
  std::unique_ptr<Collection> players;
};

/// The default bound of one store operation, the same as the driver's server selection limit.
inline constexpr std::chrono::milliseconds defaultOperationLimit{30000};

/// InitDatabase's steps on a given URI: a URI the driver refuses ends the process with a fatal
/// line on the base logger, a start that fails or exceeds 10 s with one on logger.Mongo.
/// Logs "Connected"; contacts no server. Every operation is bounded by `limit`: the driver's
/// server selection and socket time-outs are set to it (unless the URI sets them), and a caller
/// gives up waiting after it in any case (a pool with every connection in use, a server that
/// accepted a connection and went silent).
Store OpenStore(const std::string& uri, const std::string& database,
                std::chrono::milliseconds limit = defaultOperationLimit);

/// Set once by InitDatabase and unchanged afterwards; null before.
extern const Client* MongoClient;
extern const Collection* PlayersCollection;

}  // namespace mongo
