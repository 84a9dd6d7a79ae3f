#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <utility>

#include "modules/configs/serverConfig/serverConfig.h"
#include "modules/structs/WebClientDb.h"
#include "platform/errors/Error.h"

namespace mongo {

/// Which page a login or a session belongs to.
enum class Page { Voice, Mobile };

/// What FindPlayerByWebCode returns.
struct Fields {
  std::string Uuid;
};

/// The error text of a look-up that matches no document (its kind: errors::Kind::NoDocument).
inline constexpr const char* noDocumentText = "mongo: no documents in result";

/// The error text of an operation refused at once because its lane of the blocking pool has a
/// full queue (its kind: errors::Kind::Refused): the caller handles it as a time-out (the metrics
/// count it as one).
inline constexpr const char* refusedText = "mongo: store operation refused: too many operations queued";

/// The connection URI from config.yaml's mongodb section, values inserted as they stand.
std::string getConnectionURI(const serverConfig::MongoDB& settings);

/// Creates the client pool from settings' URI and selects players, each operation bounded by
/// operationLimit; logs "Connected" on logger.Mongo. A refused URI ends the process with a
/// fatal line on the base logger. Makes no round trip.
void InitDatabase(const serverConfig::MongoDB& settings, std::chrono::milliseconds operationLimit);

/// The operations run on the blocking pool; the caller's I/O thread is free meanwhile.
/// Session tokens and the mobile web code are stored and matched as their digests (util::DigestSecret);
/// the voice web code is matched as the game side wrote it.
boost::asio::awaitable<errors::Result<Fields>> FindPlayerByWebCode(Page page, std::string code);
boost::asio::awaitable<errors::Error> StartWebSession(Page page, std::string uuid, std::string token);
boost::asio::awaitable<errors::Error> SetMobileWebCode(std::string uuid, std::string code);
/// Whether the store answers a ping within `limit`. One ping is out at a time: while an earlier
/// one is still unanswered, so is this.
boost::asio::awaitable<errors::Error> Ping(std::chrono::milliseconds limit);

/// The returned record's two tokens are the stored digests.
boost::asio::awaitable<errors::Result<structs::WebClientDb>> FindPlayerBySessionToken(std::string token);

}  // namespace mongo
