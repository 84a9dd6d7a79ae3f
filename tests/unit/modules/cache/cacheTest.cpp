#include "modules/cache/cache.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FakeConnection.h"

namespace {

using cache::Page;

// One step of a table: what is done to the registry, then what it must look like.
struct Step {
  enum Kind { Attach, Detach, Lookup } kind;
  std::string uuid;           // Attach, Lookup
  int conn = -1;              // Attach, Detach: an index into the fixture's connections
  std::optional<Page> page;   // Attach: none leaves the connection unattached
  // Expected afterwards:
  std::optional<std::pair<std::string, Page>> notice = std::nullopt;        // Detach: uuid and page
  // The whole state after the step, not just what changed: a connection left out here must not be
  // found.
  std::map<int, std::pair<std::string, Page>> attached = {};                 // connection -> its record and page
  // Includes records without a connection, such as those a look-up made, so it can name more
  // records than attached does.
  std::set<std::string> records = {};                                        // every record the registry holds
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

class RegistryTable : public testing::Test {
 protected:
  // The tables use indexes 0 to 3, so a row with a higher one needs this raised.
  static constexpr int connCount = 4;

  void SetUp() override {
    for (int i = 0; i < connCount; ++i) conns.push_back(std::make_shared<FakeConnection>());
  }

  void run(const Step& step) {
    switch (step.kind) {
      case Step::Attach:
        registry.Attach(step.uuid, conns[step.conn], step.page);
        break;
      case Step::Lookup:
        (void)registry.GetOrMake(step.uuid);
        break;
      case Step::Detach: {
        auto notice = registry.Detach(conns[step.conn]);
        ASSERT_EQ(notice.has_value(), step.notice.has_value());
        if (notice) {
          EXPECT_EQ(notice->uuid, step.notice->first);
          EXPECT_EQ(notice->page, step.notice->second);
        }
        break;
      }
    }
  }

  // Both indexes agree with each other and with the step's expectation: every attached
  // connection is found with its record and page, no other is, the index holds nothing more,
  // and a connection the index names is the one its record's field holds. A sender's look-up
  // finds what FindByConn finds, with the connection attached now as the record's other page.
  void checkIndexes(const Step& step) {
    for (int i = 0; i < connCount; ++i) {
      SCOPED_TRACE(testing::Message() << "connection " << i);
      auto holder = registry.FindByConn(conns[i].get());
      auto sender = registry.FindSender(conns[i].get());
      auto want = step.attached.find(i);
      if (want == step.attached.end()) {
        EXPECT_FALSE(holder) << "found as a page of " << holder->client->Uuid;
        EXPECT_FALSE(sender) << "found as a sender of " << sender->holder.client->Uuid;
        continue;
      }
      ASSERT_TRUE(holder);
      EXPECT_EQ(holder->client->Uuid, want->second.first);
      EXPECT_EQ(holder->page, want->second.second);
      ASSERT_TRUE(sender);
      EXPECT_EQ(sender->holder.client, holder->client);
      EXPECT_EQ(sender->holder.page, holder->page);
      const ws::Connection* otherPage = nullptr;
      for (const auto& [j, other] : step.attached)
        if (other.first == want->second.first && other.second != want->second.second) otherPage = conns[j].get();
      EXPECT_EQ(sender->otherPage.get(), otherPage) << "the sender's other page";
    }
    registry.WithLock([&](const cache::Registry::Locked& maps) {
      EXPECT_EQ(maps.pagesByConn.size(), step.attached.size());
      std::set<std::string> records;
      for (const auto& [uuid, client] : maps.webClients) records.insert(uuid);
      EXPECT_EQ(records, step.records);
      for (const auto& [conn, holder] : maps.pagesByConn) {
        auto it = maps.webClients.find(holder.client->Uuid);
        ASSERT_NE(it, maps.webClients.end()) << "an attached connection's record is not registered";
        EXPECT_EQ(it->second, holder.client) << "the index holds another object than the record";
      }
    });
    // The snapshot lists exactly the records with a connection, with the connections attached now.
    std::map<std::string, std::pair<const ws::Connection*, const ws::Connection*>> want;
    for (const auto& [i, holder] : step.attached) {
      auto& [voice, mobile] = want[holder.first];
      (holder.second == Page::Voice ? voice : mobile) = conns[i].get();
    }
    std::map<std::string, std::pair<const ws::Connection*, const ws::Connection*>> got;
    for (const auto& t : registry.Snapshot()) {
      EXPECT_TRUE(got.emplace(t.client->Uuid, std::pair{t.voice.get(), t.mobile.get()}).second)
          << "record " << t.client->Uuid << " listed twice";
    }
    EXPECT_EQ(got, want);
  }

  cache::Registry registry;
  std::vector<std::shared_ptr<FakeConnection>> conns;
};

using A = std::map<int, std::pair<std::string, Page>>;
using S = std::set<std::string>;
using N = std::pair<std::string, Page>;

const Scenario scenarios[] = {
    {"a page replaced keeps the new connection; the old one's detach tells nobody",
     {
         {Step::Attach, "a", 0, Page::Voice, {}, A{{0, {"a", Page::Voice}}}, S{"a"}},
         {Step::Attach, "a", 1, Page::Voice, {}, A{{1, {"a", Page::Voice}}}, S{"a"}},
         {Step::Detach, "", 0, {}, std::nullopt, A{{1, {"a", Page::Voice}}}, S{"a"}},
         {Step::Detach, "", 1, {}, N{"a", Page::Voice}, A{}, S{}},
     }},
    {"the replaced connection is not attached again when the new one leaves",
     {
         {Step::Attach, "a", 0, Page::Mobile, {}, A{{0, {"a", Page::Mobile}}}, S{"a"}},
         {Step::Attach, "a", 1, Page::Mobile, {}, A{{1, {"a", Page::Mobile}}}, S{"a"}},
         {Step::Detach, "", 1, {}, N{"a", Page::Mobile}, A{}, S{}},
         {Step::Detach, "", 0, {}, std::nullopt, A{}, S{}},
     }},
    {"a record keeps its other page; detaching the last page sweeps the look-ups' records",
     {
         {Step::Attach, "a", 0, Page::Voice, {}, A{{0, {"a", Page::Voice}}}, S{"a"}},
         {Step::Attach, "a", 1, Page::Mobile, {}, A{{0, {"a", Page::Voice}}, {1, {"a", Page::Mobile}}}, S{"a"}},
         {Step::Lookup, "b", -1, {}, {}, A{{0, {"a", Page::Voice}}, {1, {"a", Page::Mobile}}}, S{"a", "b"}},
         {Step::Lookup, "c", -1, {}, {}, A{{0, {"a", Page::Voice}}, {1, {"a", Page::Mobile}}}, S{"a", "b", "c"}},
         {Step::Detach, "", 0, {}, N{"a", Page::Voice}, A{{1, {"a", Page::Mobile}}}, S{"a"}},
         {Step::Lookup, "b", -1, {}, {}, A{{1, {"a", Page::Mobile}}}, S{"a", "b"}},
         {Step::Detach, "", 1, {}, N{"a", Page::Mobile}, A{}, S{}},
     }},
    {"a detach of a connection never attached still sweeps",
     {
         {Step::Attach, "a", 0, Page::Voice, {}, A{{0, {"a", Page::Voice}}}, S{"a"}},
         {Step::Attach, "d", 2, std::nullopt, {}, A{{0, {"a", Page::Voice}}}, S{"a", "d"}},
         {Step::Lookup, "e", -1, {}, {}, A{{0, {"a", Page::Voice}}}, S{"a", "d", "e"}},
         {Step::Detach, "", 2, {}, std::nullopt, A{{0, {"a", Page::Voice}}}, S{"a"}},
     }},
    {"a record made by a look-up and then attached is not swept",
     {
         {Step::Lookup, "a", -1, {}, {}, A{}, S{"a"}},
         {Step::Lookup, "b", -1, {}, {}, A{}, S{"a", "b"}},
         {Step::Attach, "a", 3, Page::Mobile, {}, A{{3, {"a", Page::Mobile}}}, S{"a", "b"}},
         {Step::Detach, "", 0, {}, std::nullopt, A{{3, {"a", Page::Mobile}}}, S{"a"}},
         {Step::Attach, "b", 0, Page::Voice, {}, A{{3, {"a", Page::Mobile}}, {0, {"b", Page::Voice}}}, S{"a", "b"}},
         {Step::Detach, "", 3, {}, N{"a", Page::Mobile}, A{{0, {"b", Page::Voice}}}, S{"b"}},
     }},
};

TEST_F(RegistryTable, IndexesFollowEveryStep) {
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // Scenarios share one registry and the same connections. The fourth ends with connection 0
    // still attached to a, which the fifth's first step, expecting nothing attached, would
    // otherwise find.
    registry.Clear();
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "step " << i);
      run(scenario.steps[i]);
      // Runs even when an ASSERT ended run early, and later steps run too, so the first failure
      // reported is the one to look at.
      checkIndexes(scenario.steps[i]);
    }
  }
}

// A page that leaves takes its pending command IDs with it; the other page keeps its own.
TEST_F(RegistryTable, DetachEmptiesOnlyTheLeavingPagesPendingList) {
  registry.Attach("a", conns[0], Page::Voice);
  registry.Attach("a", conns[1], Page::Mobile);
  // The attaches have already made this record, so this returns it. Holding on to it lets the
  // lists be read after the detach.
  auto client = registry.GetOrMake("a");
  // The flag picks the page's list: true is voice, the page that conns[0] holds and gives up
  // below, and false is mobile.
  client->WithCmdIDs(true, [](auto& ids) { ids = {1, 2}; });
  client->WithCmdIDs(false, [](auto& ids) { ids = {3}; });
  ASSERT_TRUE(registry.Detach(conns[0]));
  EXPECT_TRUE(client->WithCmdIDs(true, [](auto& ids) { return ids.empty(); }));
  EXPECT_EQ(client->WithCmdIDs(false, [](auto& ids) { return ids; }), std::vector<std::int64_t>{3});
  // Had the detach dropped the record, GetOrMake would make a new one under the same name, and
  // only the pointer would tell.
  EXPECT_EQ(registry.GetOrMake("a"), client) << "the record with a page left must be the same object";
}

// A request of the page's earlier connection that ends after the page reconnected must not free
// the same ID of the new connection's request, which is still pending; yield (the page taken by
// another node) empties the list as a detach does.
TEST_F(RegistryTable, EndOfAnEarlierConnectionsRequestKeepsTheNewOnesID) {
  const auto add = [](structs::WebClient& client, std::int64_t id) {
    return client.WithCmdIDs(true, [&](auto& ids) {
      ids.push_back(id);
      return client.CmdIDsGeneration(true);
    });
  };
  const auto ids = [](structs::WebClient& client) { return client.WithCmdIDs(true, [](auto& l) { return l; }); };
  using List = std::vector<std::int64_t>;
  struct Case {
    const char* name;
    bool byYield;
  } cases[] = {{"the page disconnected", false}, {"another node took the page", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registry.Clear();
    registry.Attach("a", conns[1], Page::Mobile);  // keeps the record while the voice page is away
    registry.Attach("a", conns[0], Page::Voice);
    auto client = registry.GetOrMake("a");
    const std::uint64_t first = add(*client, 7);
    if (c.byYield)
      ASSERT_TRUE(registry.YieldPage("a", Page::Voice));
    else
      ASSERT_TRUE(registry.Detach(conns[0]));
    registry.Attach("a", conns[2], Page::Voice);
    ASSERT_EQ(registry.GetOrMake("a"), client);
    const std::uint64_t second = add(*client, 7);
    EXPECT_NE(first, second);

    client->RemoveVoiceCmdID(7, first);  // the earlier request ends
    EXPECT_EQ(ids(*client), List{7}) << "the new request's ID must stay pending";
    client->RemoveVoiceCmdID(7, second);
    EXPECT_TRUE(ids(*client).empty());
  }
}

// A game server replaced under its name keeps its entry when the old connection goes.
TEST(RegistryServers, ReplacedServerSurvivesTheOldConnectionsUnregister) {
  cache::Registry registry;
  auto oldConn = std::make_shared<FakeConnection>();
  auto newConn = std::make_shared<FakeConnection>();
  auto other = std::make_shared<FakeConnection>();
  auto server = [](std::string name, ws::ConnPtr conn) {
    auto s = std::make_shared<structs::MinecraftClient>();
    s->Name = std::move(name);
    s->Connection = std::move(conn);
    return s;
  };
  // oldConn registers two names, then newConn takes over proxy-1, which leaves oldConn with
  // lobby-1 alone.
  registry.RegisterServer(server("proxy-1", oldConn));
  registry.RegisterServer(server("lobby-1", oldConn));
  registry.RegisterServer(server("proxy-1", newConn));
  registry.RegisterServer(server("lobby-2", other));

  // Entries are removed by the connection they hold now, not by the names a connection once
  // registered, and the removed names are returned.
  EXPECT_EQ(registry.UnregisterServer(oldConn), std::vector<std::string>{"lobby-1"});
  ASSERT_TRUE(registry.FindServer("proxy-1"));
  EXPECT_EQ(registry.FindServer("proxy-1")->Connection, newConn);
  EXPECT_FALSE(registry.FindServer("lobby-1"));
  EXPECT_FALSE(registry.FindServer("Proxy-1")) << "names are matched byte for byte";
  EXPECT_EQ(registry.UnregisterServer(newConn), std::vector<std::string>{"proxy-1"});
  // An entry of a connection that was never unregistered outlives both removals.
  EXPECT_TRUE(registry.FindServer("lobby-2"));
}

}  // namespace
