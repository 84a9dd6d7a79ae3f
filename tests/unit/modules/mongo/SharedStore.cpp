#include "SharedStore.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "modules/configs/serverConfig/serverConfig.h"
#include "modules/mongo/mongo.h"
#include "modules/util/util.h"

namespace {

SharedStore* shared = nullptr;

/// Stops the shared FerretDB when the test program ends, if a test started it.
class StoreEnvironment : public testing::Environment {
 public:
  void TearDown() override {
    delete shared;
    shared = nullptr;
  }
};

[[maybe_unused]] const testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new StoreEnvironment);

std::string seederURI(const SharedStore& s) {
  return "mongodb://" + s.user + ":" + s.password + "@127.0.0.1:" + std::to_string(s.server->Port()) +
         "/?authSource=" + s.database + "&serverSelectionTimeoutMS=5000";
}

}  // namespace

const SharedStore& Shared() {
  if (shared) return *shared;
  auto s = std::make_unique<SharedStore>();
  s->database = "relay";
  s->user = "relayTest";
  s->password = util::GenerateRandomString(24).first;
  // A port can be taken between choosing and binding it; a server of someone else's on it
  // refuses this run's random password, so the ping tells the two apart.
  std::string lastError;
  for (int attempt = 0; attempt < 3 && !s->seeder; ++attempt) {
    try {
      s->server = FerretServer::Start(s->database, s->user, s->password);
      auto seeder = std::make_unique<Seeder>(seederURI(*s), s->database);
      seeder->Ping();
      s->seeder = std::move(seeder);
    } catch (const std::exception& e) {
      lastError = e.what();
      s->server.reset();
    }
  }
  if (!s->seeder) throw std::runtime_error("no FerretDB for the store tests: " + lastError);

  const serverConfig::MongoDB settings{"127.0.0.1", std::to_string(s->server->Port()), s->database, s->user,
                                       s->password};
  mongo::InitDatabase(settings, serverConfig::Millis(serverConfig::Timeouts{}.StoreOperation));
  shared = s.release();
  return *shared;
}
