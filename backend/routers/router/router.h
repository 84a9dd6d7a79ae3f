#pragma once

namespace http {
class App;
}

namespace router {

/// Registers the "/v1" routes: the two web-code logins and the restart order.
void SetupWebRoutes(http::App& app);

}  // namespace router
