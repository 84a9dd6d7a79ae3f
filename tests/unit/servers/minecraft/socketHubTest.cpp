/*
 * Feeds register, frame and unregister items to the game hub, then checks the shared registry and
 * what the fake connections recorded. Each test clears that registry first, because entries left
 * by an earlier test would otherwise still be found by name. Results are asserted right after each
 * PutToHub call, so the tests rely on its work being done when it returns.
 */
#include "servers/minecraft/socketHub.h"

#include <gtest/gtest.h>

#include <memory>

#include "FakeConnection.h"
#include "modules/cache/cache.h"
#include "modules/orvProtocol/orvProtocol.h"

namespace {

using servers::Register;
using servers::Unregister;

// The key the hub's debug lines redact; no test here depends on it.
const servers::HandToHub PutToHub = servers::minecraft::GameHub("hub-test-key");

// The name goes in as query parameter "s", the only place the hub can learn it from, since
// Register's other fields are left empty here.
std::shared_ptr<FakeConnection> server(const std::string& name) {
  return std::make_shared<FakeConnection>(std::map<std::string, std::string>{{"s", name}});
}

std::shared_ptr<structs::MinecraftClient> registered(const std::string& name) {
  return cache::Registries().FindServer(name);
}

TEST(GameHub, RegistersRoutesAndUnregistersByConnection) {
  cache::Registries().Clear();
  auto proxy = server("proxy-1"), lobby = server("lobby-1");
  PutToHub(Register{proxy, {}, {}});
  PutToHub(Register{lobby, {}, {}});
  ASSERT_TRUE(registered("proxy-1"));
  EXPECT_EQ(registered("proxy-1")->Connection, proxy);

  // The lobby's frame to destination 10 reaches the proxy unchanged, at once.
  const std::string relayed = orvProtocol::SendMessageToJava(10, 7, 10, "u", 4242, "x");
  PutToHub(structs::SocketBroadcastData{lobby, relayed});
  ASSERT_EQ(proxy->written.size(), 1u);
  EXPECT_EQ(proxy->written[0], relayed);

  // A frame shorter than 40 bytes is dropped; the connection stays registered.
  PutToHub(structs::SocketBroadcastData{lobby, std::string(39, '\0')});
  EXPECT_EQ(proxy->written.size(), 1u);
  EXPECT_TRUE(registered("lobby-1"));

  PutToHub(Unregister{lobby});
  EXPECT_FALSE(registered("lobby-1"));
  EXPECT_TRUE(registered("proxy-1"));
}

TEST(GameHub, ASecondServerUnderOneNameKeepsItsEntryWhenTheFirstLeaves) {
  cache::Registries().Clear();
  auto first = server("proxy-1"), second = server("proxy-1");
  PutToHub(Register{first, {}, {}});
  PutToHub(Register{second, {}, {}});
  // The name already belongs to second, so removal must compare connections; erasing by name alone
  // would drop the live entry.
  PutToHub(Unregister{first});
  ASSERT_TRUE(registered("proxy-1"));
  EXPECT_EQ(registered("proxy-1")->Connection, second);
  PutToHub(Unregister{second});
  EXPECT_FALSE(registered("proxy-1"));
}

}  // namespace
