/*
 * Ties the GET paths under /v1 to the handlers that answer them.
 */
#include "routers/router/router.h"

#include "platform/http/App.h"
#include "routers/api/v1/minecraft/minecraft.h"
#include "routers/api/v1/mobile/mobile.h"
#include "routers/api/v1/voice/voice.h"

namespace router {

void SetupWebRoutes(http::App& app, const std::string& gameAccessKey) {
  http::Group v1 = app.Sub("/v1");
  v1.Sub("/voice").Get("/:voiceWebCode", api::v1::voice::GetVoiceWebToken);
  v1.Sub("/mobile").Get("/:mobileWebCode", api::v1::mobile::GetMobileWebToken);
  // The handler keeps its own copy of the key and looks both parameters up by these names, so
  // rename them only together with restartServer.
  v1.Sub("/minecraft").Get("/:accessKey/:serverName", api::v1::minecraft::RestartServer(gameAccessKey));
}

}  // namespace router
