#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>

#include "modules/mongo/mongo.h"

namespace mongo {

class Collection;

// The four operations on a given players collection; the ones in mongo.h run these on
// PlayersCollection. The collection must outlive the returned coroutine.

boost::asio::awaitable<errors::Result<Fields>> FindPlayerByWebCode(const Collection& players, Page page,
                                                                             std::string code);
boost::asio::awaitable<errors::Error> StartWebSession(const Collection& players, Page page, std::string uuid,
                                                      std::string token);
boost::asio::awaitable<errors::Error> SetMobileWebCode(const Collection& players, std::string uuid, std::string code);
boost::asio::awaitable<errors::Result<structs::WebClientDb>> FindPlayerBySessionToken(
    const Collection& players, std::string token);

}  // namespace mongo
