#include "modules/mongo/players.h"

#include "modules/mongo/client.h"
#include "modules/mongo/document.h"
#include "modules/util/util.h"
#include "platform/executors/Executors.h"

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
  return errors::Error(noDocumentText);
}

/// One update-one; a filter that matches nothing is no error. Blocks: call on the blocking pool.
errors::Error updateOne(const Collection& players, const bson_t* filter, const bson_t* update) {
  auto lease = players.Open();
  bson_error_t error{};
  if (!mongoc_collection_update_one(lease.collection.get(), filter, update, nullptr, nullptr, &error))
    return errors::Error(error.message);
  return {};
}

}  // namespace

asio::awaitable<std::pair<Fields, errors::Error>> FindPlayerByWebCode(const Collection& players, Page page,
                                                                      std::string code) {
  // The game side writes the voice code in clear; the mobile code is ours and kept as a digest.
  const std::string value = page == Page::Voice ? std::move(code) : util::DigestSecret(code);
  std::pair<Fields, errors::Error> result;
  co_await executors::RunBlocking([&] {
    BsonPtr filter = EqualFilter(webCodeKey(page), value);
    result.second = findOne(players, filter.get(),
                            [&](const bson_t* doc) { result.first.Uuid = ReadStringField(doc, "Uuid"); });
  });
  co_return result;
}

asio::awaitable<errors::Error> StartWebSession(const Collection& players, Page page, std::string uuid,
                                               std::string token) {
  const std::string digest = util::DigestSecret(token);
  errors::Error err;
  co_await executors::RunBlocking([&] {
    BsonPtr filter = EqualFilter(uuidKey, uuid);
    // One update, so the new token and the removal of the used code land together.
    BsonPtr update = SetUpdate(sessionTokenKey(page), digest, webCodeKey(page));
    err = updateOne(players, filter.get(), update.get());
  });
  co_return err;
}

asio::awaitable<errors::Error> SetMobileWebCode(const Collection& players, std::string uuid, std::string code) {
  const std::string digest = util::DigestSecret(code);
  errors::Error err;
  co_await executors::RunBlocking([&] {
    BsonPtr filter = EqualFilter(uuidKey, uuid);
    BsonPtr update = SetUpdate(webCodeKey(Page::Mobile), digest);
    err = updateOne(players, filter.get(), update.get());
  });
  co_return err;
}

asio::awaitable<std::pair<structs::WebClientDb, errors::Error>> FindPlayerBySessionToken(const Collection& players,
                                                                                        std::string token) {
  const std::string digest = util::DigestSecret(token);
  std::pair<structs::WebClientDb, errors::Error> result;
  co_await executors::RunBlocking([&] {
    BsonPtr filter = EitherEqualFilter(sessionTokenKey(Page::Voice), sessionTokenKey(Page::Mobile), digest);
    result.second = findOne(players, filter.get(), [&](const bson_t* doc) {
      result.first.Uuid = ReadStringField(doc, "Uuid");
      result.first.VoiceSessionToken = ReadStringField(doc, "VoiceSessionToken");
      result.first.MobileSessionToken = ReadStringField(doc, "MobileSessionToken");
    });
  });
  co_return result;
}

asio::awaitable<std::pair<Fields, errors::Error>> FindPlayerByWebCode(Page page, std::string code) {
  co_return co_await FindPlayerByWebCode(*PlayersCollection, page, std::move(code));
}

asio::awaitable<errors::Error> StartWebSession(Page page, std::string uuid, std::string token) {
  co_return co_await StartWebSession(*PlayersCollection, page, std::move(uuid), std::move(token));
}

asio::awaitable<errors::Error> SetMobileWebCode(std::string uuid, std::string code) {
  co_return co_await SetMobileWebCode(*PlayersCollection, std::move(uuid), std::move(code));
}

asio::awaitable<std::pair<structs::WebClientDb, errors::Error>> FindPlayerBySessionToken(std::string token) {
  co_return co_await FindPlayerBySessionToken(*PlayersCollection, std::move(token));
}

}  // namespace mongo
