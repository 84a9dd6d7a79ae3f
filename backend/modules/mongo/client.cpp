#include "modules/mongo/client.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "modules/configs/serverConfig/serverConfig.h"
#include "modules/logger/logger.h"
#include "modules/mongo/driverLog.h"
#include "modules/mongo/mongo.h"
#include "platform/executors/executors.h"

namespace mongo {

const Client* MongoClient = nullptr;
const Collection* PlayersCollection = nullptr;

namespace {

constexpr auto startLimit = std::chrono::seconds(10);

// The driver's connections per server (maxPoolSize in the URI). Every store operation holds one
// while it runs on its lane's thread, so the lanes' threads must not outnumber them: otherwise a
// login could wait for a connection that a page command holds.
constexpr std::size_t driverConnections = 20;
static_assert(executors::loginThreads + executors::admissionThreads + executors::commandThreads <= driverConnections,
              "the store's lanes hold more connections than the driver pools");
constexpr const char* playersName = "players";

/// What InitDatabase opened, for the life of the process.
const Store* processStore = nullptr;

void initDriverOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The driver's shared-memory counters would leave a /dev/shm file per process, which the
    // executable watcher's restart (same process ID) then finds taken and warns about.
    ::setenv("MONGOC_DISABLE_SHM", "1", 0);
    // Before mongoc_init, so that not even its first message uses the default handler.
    RouteDriverLog();
    mongoc_init();
  });
}

/// The driver's default socket time-out is five minutes: a server that went silent would hold
/// an operation that long.
void boundOperations(mongoc_uri_t* uri, std::chrono::milliseconds limit) {
  const auto ms = static_cast<std::int32_t>(limit.count());
  for (const char* option : {MONGOC_URI_SOCKETTIMEOUTMS, MONGOC_URI_SERVERSELECTIONTIMEOUTMS}) {
    if (!mongoc_uri_has_option(uri, option)) mongoc_uri_set_option_as_int32(uri, option, ms);
  }
}

struct Started {
  PoolPtr pool;
  std::string error;
};

Started startPool(UriPtr uri) {
  bson_error_t error{};
  PoolPtr pool(mongoc_client_pool_new_with_error(uri.get(), &error));
  if (!pool) return {nullptr, error.message};
  // Version 2 reports server errors with the server's own codes and texts.
  if (!mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2))
    return {nullptr, "mongo: cannot set the error API of the client pool"};
  return {std::move(pool), {}};
}

}  // namespace

Collection::Lease Collection::Open() const {
  PooledClient pooled = client_.Pop();
  CollectionPtr collection(mongoc_client_get_collection(pooled.get(), database_.c_str(), name_.c_str()));
  return Lease{std::move(pooled), std::move(collection)};
}

errors::Error Collection::PingBlocking() const {
  PooledClient pooled = client_.Pop();
  BsonPtr command(BCON_NEW("ping", BCON_INT32(1)));
  bson_error_t error{};
  if (!mongoc_client_command_simple(pooled.get(), database_.c_str(), command.get(), nullptr, nullptr, &error))
    return errors::Error(error.message);
  return {};
}

Store OpenStore(const std::string& uri, const std::string& database, std::chrono::milliseconds limit) {
  initDriverOnce();

  bson_error_t error{};
  UriPtr parsed(mongoc_uri_new_with_error(uri.c_str(), &error));
  if (!parsed) logger::Base.Fatal(error.message);
  boundOperations(parsed.get(), limit);

  // Creating the pool sends nothing; its monitor starts with the first operation.
  // The limit guards start-up against a driver that hangs anyway: the thread is
  // detached so that waiting for it can end, and the process ends with it.
  auto started = std::make_shared<std::promise<Started>>();
  auto result = started->get_future();
  std::thread([started, parsed = std::move(parsed)]() mutable {
    started->set_value(startPool(std::move(parsed)));
  }).detach();
  if (result.wait_for(startLimit) != std::future_status::ready)
    logger::Mongo.Fatal("starting the client took longer than 10s");
  Started s = result.get();
  if (!s.pool) logger::Mongo.Fatal(s.error);

  Store store;
  store.client = std::make_unique<Client>(std::move(s.pool));
  store.players = std::make_unique<Collection>(*store.client, database, playersName, limit);
  logger::Mongo.Info("Connected");
  return store;
}

std::string getConnectionURI(const serverConfig::MongoDB& m) {
  return "mongodb://" + m.Username + ":" + m.Password + "@" + m.Hostname + ":" + m.Port +
         "/?maxPoolSize=20&w=majority&authSource=" + m.Database;
}

void InitDatabase(const serverConfig::MongoDB& settings, std::chrono::milliseconds operationLimit) {
  // Never destroyed: operations may still be running on the blocking pool while the process exits.
  processStore = new Store(OpenStore(getConnectionURI(settings), settings.Database, operationLimit));
  MongoClient = processStore->client.get();
  PlayersCollection = processStore->players.get();
}

}  // namespace mongo
