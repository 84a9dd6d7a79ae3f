#pragma once

#include <string>

namespace http {
class App;
}

namespace router {

/// Registers the "/v1" routes: the two web-code logins and the restart order, which
/// gameAccessKey (the game servers' access key) admits.
void SetupWebRoutes(http::App& app, const std::string& gameAccessKey);

}  // namespace router
