/*
 * Measures how fast the store answers session look-ups from several threads at once. ProbeStore
 * seeds the players, opens a client pool and starts one lookUpUntil per client, all with the same
 * deadline. Each thread records into a histogram of its own, and they share only the miss counter
 * and read-only data. The histograms are merged once the threads have joined and the players are
 * removed.
 */
#include "load/storeProbe.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "load/credentials.h"
#include "load/Histogram.h"
#include "load/mongoHandles.h"
#include "load/Seeder.h"
#include "modules/mongo/document.h"
#include "modules/util/util.h"

namespace bench::load {

namespace {

using Clock = std::chrono::steady_clock;

/// True when the filter found a document.
bool findOne(mongoc_collection_t* players, const bson_t* filter, const bson_t* opts) {
  // The driver sends the query on the first mongoc_cursor_next, so a timing has to cover both
  // calls.
  mongo::CursorPtr cursor(
      mongoc_collection_find_with_opts(players, filter, opts, nullptr));
  const bson_t* doc = nullptr;
  // A failed query also returns false here and so counts as a miss.
  return mongoc_cursor_next(cursor.get(), &doc);
}

/// One client's share: look-ups back to back until `until`, starting at digest `start`.
void lookUpUntil(mongoc_client_pool_t* pool, const std::string& database, const std::vector<std::string>& digests,
                 std::size_t start, Clock::time_point until, Histogram& latency, std::atomic<std::uint64_t>& misses) {
  // A client may serve only one thread at a time, so this one is held for the whole run. That also
  // keeps the pool's locking out of the timings.
  mongoc_client_t* client = mongoc_client_pool_pop(pool);
  mongo::CollectionPtr players(
      mongoc_client_get_collection(client, database.c_str(), "players"));
  Bson opts;
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  // The backend's own look-up that admits and registers a page.
  std::vector<mongo::BsonPtr> filters;
  // Built before the loop, so that the timings hold no filter construction.
  for (const std::string& d : digests) filters.push_back(mongo::EitherEqualFilter("voiceSessionToken", "mobileSessionToken", d));
  // The modulo wraps around the digests: with 1000 of them and start 750, the 251st look-up uses
  // index 0.
  for (std::size_t i = start; Clock::now() < until; ++i) {
    const auto t0 = Clock::now();
    const bool found = findOne(players.get(), filters[i % filters.size()].get(), opts.get());
    latency.Record(static_cast<std::uint64_t>(std::chrono::nanoseconds(Clock::now() - t0).count()));
    // Relaxed order is enough, since the total is read only after the threads have joined.
    if (!found) misses.fetch_add(1, std::memory_order_relaxed);
  }
  // The collection refers to its client, so it must go before the client returns to the pool,
  // where another thread could take it.
  players.reset();
  mongoc_client_pool_push(pool, client);
}

}  // namespace

StoreProbeResult ProbeStore(const std::string& uri, Seeder& seeder, std::uint32_t first, std::uint32_t documents,
                            std::uint32_t clients, double seconds) {
  std::vector<Player> players;
  std::vector<std::string> digests;
  for (std::uint32_t i = 0; i < documents; ++i) {
    players.push_back(SessionPlayer(first + i));
    digests.push_back(util::DigestSecret(players.back().voiceToken));
  }
  seeder.Insert(players);

  ParsedUri parsed = ParseMongoUri(uri);
  bson_error_t error;
  mongo::PoolPtr pool(
      mongoc_client_pool_new_with_error(parsed.uri.get(), &error));
  if (!pool) FailMongo("mongo client pool", error);
  if (!mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2))
    throw std::runtime_error("mongo: cannot set the error API of the client pool");
  // One client per thread, so no pop has to wait for another thread to finish.
  mongoc_client_pool_max_size(pool.get(), clients);

  std::vector<std::unique_ptr<Histogram>> latencies;
  std::atomic<std::uint64_t> misses{0};
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  {
    // Leaving this block joins the threads, which must happen before the histograms, the counter
    // or the pool are touched below.
    std::vector<std::jthread> threads;
    for (std::uint32_t c = 0; c < clients; ++c) {
      // Held by pointer because the threads keep references, which a growing vector of plain
      // histograms would invalidate.
      latencies.push_back(std::make_unique<Histogram>());
      // Spreads the starting points: 1000 documents and 4 clients give 0, 250, 500 and 750. The
      // cast comes first so that the product is not computed in 32 bits.
      threads.emplace_back(lookUpUntil, pool.get(), std::cref(parsed.database), std::cref(digests),
                           static_cast<std::size_t>(c) * documents / clients, until, std::ref(*latencies.back()),
                           std::ref(misses));
    }
  }
  // Taken after the join, so it includes look-ups that began before the deadline and ended after
  // it; the rate divides by this time, not by the requested one.
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  pool.reset();
  seeder.Remove(players);

  Histogram all;
  for (const auto& h : latencies) all.Add(*h);
  StoreProbeResult r;
  r.documents = documents;
  r.clients = clients;
  r.seconds = elapsed;
  r.finds = all.Count();
  r.findsPerSecond = static_cast<double>(r.finds) / elapsed;
  r.p50Ns = all.ValueAt(0.50);
  r.p99Ns = all.ValueAt(0.99);
  r.misses = misses.load();
  return r;
}

}  // namespace bench::load
