#include "modules/mongo/players.h"

#include <chrono>
#include <functional>
#include <memory>

#include "modules/mongo/client.h"
#include "modules/mongo/document.h"
#include "modules/mongo/storeMetrics.h"
#include "modules/util/util.h"
#include "platform/executors/executors.h"

namespace mongo {

namespace asio = boost::asio;

namespace {

constexpr const char* uuidKey = "uuid";

const char* webCodeKey(Page page) { return page == Page::Voice ? "voiceWebCode" : "mobileWebCode"; }
const char* sessionTokenKey(Page page) { return page == Page::Voice ? "voiceSessionToken" : "mobileSessionToken"; }

/// One find-one; `read` sees the document found. Blocks: call on the blocking pool.
template <class Read>
errors::Error findOne(const Collection& players, const bson_t* filter, Read&& read) {
  auto lease = players.Open();
  BsonPtr opts(BCON_NEW("limit", BCON_INT64(1)));
  CursorPtr cursor(mongoc_collection_find_with_opts(lease.collection.get(), filter, opts.get(), nullptr));
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor.get(), &doc)) {
    read(doc);
    return {};
  }
  bson_error_t error{};
  if (mongoc_cursor_error(cursor.get(), &error)) return errors::Error(error.message);
  return errors::Error(errors::Kind::NoDocument, noDocumentText);
}

/// One update-one; a filter that matches nothing is no error. Blocks: call on the blocking pool.
errors::Error updateOne(const Collection& players, const bson_t* filter, const bson_t* update) {
  auto lease = players.Open();
  bson_error_t error{};
  if (!mongoc_collection_update_one(lease.collection.get(), filter, update, nullptr, nullptr, &error))
    return errors::Error(error.message);
  return {};
}

errors::Error& errorOf(errors::Error& err) { return err; }
template <class T>
errors::Error& errorOf(errors::Result<T>& result) {
  return result.second;
}

/// Logins, cookie look-ups and page commands each run on a lane of their own, so that a flood of
/// one never makes another wait for a thread or a driver connection (see executors::Lane): a
/// stream of unknown cookies, which needs no account, leaves the logins' threads alone.
executors::Lane laneOf(Operation op) {
  if (op == Operation::SetMobileWebCode) return executors::Lane::Command;
  if (op == Operation::FindPlayerBySessionToken) return executors::Lane::Admission;
  return executors::Lane::Login;
}

/// Runs one blocking operation on its lane, bounded by the collection's limit, and counts it.
/// The work owns what it writes (a shared result), since it may finish after the caller has
/// stopped waiting. A lane whose queue is full refuses the operation at once: to the caller that
/// is a time-out that came early, and it is counted as one.
template <class Result, class Work>
asio::awaitable<Result> bounded(const Collection& players, Operation op, Work work) {
  const auto started = std::chrono::steady_clock::now();
  auto result = std::make_shared<Result>();
  // Named, not written inside the co_await expression: GCC 12 destroys a capturing lambda there twice.
  std::function<void()> run = [result, work = std::move(work)] { work(*result); };
  const executors::BlockingEnd end = co_await executors::RunBlockingFor(laneOf(op), std::move(run), players.Limit());
  const bool done = end == executors::BlockingEnd::Done;
  Result out{};
  if (done) {
    out = std::move(*result);
  } else if (end == executors::BlockingEnd::Refused) {
    errorOf(out) = errors::Error(errors::Kind::Refused, refusedText);
  } else {
    errorOf(out) = errors::Error(errors::Kind::TimedOut, "mongo: store operation timed out after " +
                                                             std::to_string(players.Limit().count()) + " ms");
  }
  const errors::Error& err = errorOf(out);
  CountOperation(op, !done ? Outcome::TimedOut
                     : !err ? Outcome::Ok
                     : err.GetKind() == errors::Kind::NoDocument ? Outcome::NoDocument
                                                     : Outcome::Failed,
                 std::chrono::steady_clock::now() - started);
  co_return out;
}

}  // namespace

asio::awaitable<errors::Result<Fields>> FindPlayerByWebCode(const Collection& players, Page page,
                                                                      std::string code) {
  // The game side writes the voice code in clear; the mobile code is ours and kept as a digest.
  std::string value = page == Page::Voice ? std::move(code) : util::DigestSecret(code);
  using Result = errors::Result<Fields>;
  auto find = [&players, page, value = std::move(value)](Result& result) {
    BsonPtr filter = EqualFilter(webCodeKey(page), value);
    result.second = findOne(players, filter.get(),
                            [&](const bson_t* doc) { result.first.Uuid = ReadStringField(doc, "Uuid"); });
  };
  co_return co_await bounded<Result>(players, Operation::FindPlayerByWebCode, std::move(find));
}

asio::awaitable<errors::Error> StartWebSession(const Collection& players, Page page, std::string uuid,
                                               std::string token) {
  auto update = [&players, page, uuid = std::move(uuid), digest = util::DigestSecret(token)](errors::Error& err) {
    BsonPtr filter = EqualFilter(uuidKey, uuid);
    // One update, so the new token and the removal of the used code land together.
    BsonPtr change = SetUpdate(sessionTokenKey(page), digest, webCodeKey(page));
    err = updateOne(players, filter.get(), change.get());
  };
  co_return co_await bounded<errors::Error>(players, Operation::StartWebSession, std::move(update));
}

asio::awaitable<errors::Error> SetMobileWebCode(const Collection& players, std::string uuid, std::string code) {
  auto update = [&players, uuid = std::move(uuid), digest = util::DigestSecret(code)](errors::Error& err) {
    BsonPtr filter = EqualFilter(uuidKey, uuid);
    BsonPtr change = SetUpdate(webCodeKey(Page::Mobile), digest);
    err = updateOne(players, filter.get(), change.get());
  };
  co_return co_await bounded<errors::Error>(players, Operation::SetMobileWebCode, std::move(update));
}

asio::awaitable<errors::Result<structs::WebClientDb>> FindPlayerBySessionToken(const Collection& players,
                                                                                        std::string token) {
  using Result = errors::Result<structs::WebClientDb>;
  auto find = [&players, digest = util::DigestSecret(token)](Result& result) {
    BsonPtr filter = EitherEqualFilter(sessionTokenKey(Page::Voice), sessionTokenKey(Page::Mobile), digest);
    result.second = findOne(players, filter.get(), [&](const bson_t* doc) {
      result.first.Uuid = ReadStringField(doc, "Uuid");
      result.first.VoiceSessionToken = ReadStringField(doc, "VoiceSessionToken");
      result.first.MobileSessionToken = ReadStringField(doc, "MobileSessionToken");
    });
  };
  co_return co_await bounded<Result>(players, Operation::FindPlayerBySessionToken, std::move(find));
}

asio::awaitable<errors::Result<Fields>> FindPlayerByWebCode(Page page, std::string code) {
  co_return co_await FindPlayerByWebCode(*PlayersCollection, page, std::move(code));
}

asio::awaitable<errors::Error> StartWebSession(Page page, std::string uuid, std::string token) {
  co_return co_await StartWebSession(*PlayersCollection, page, std::move(uuid), std::move(token));
}

asio::awaitable<errors::Error> SetMobileWebCode(std::string uuid, std::string code) {
  co_return co_await SetMobileWebCode(*PlayersCollection, std::move(uuid), std::move(code));
}

asio::awaitable<errors::Result<structs::WebClientDb>> FindPlayerBySessionToken(std::string token) {
  co_return co_await FindPlayerBySessionToken(*PlayersCollection, std::move(token));
}

}  // namespace mongo
