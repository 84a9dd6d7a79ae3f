#pragma once

#include <string>

#include "platform/http/Context.h"

namespace api::v1::minecraft {

/// GET /v1/minecraft/:accessKey/:serverName — passes a restart order for serverName to "proxy-1"
/// when :accessKey is accessKey (the game servers' key); an empty accessKey admits nobody.
http::Handler RestartServer(std::string accessKey);

}  // namespace api::v1::minecraft
