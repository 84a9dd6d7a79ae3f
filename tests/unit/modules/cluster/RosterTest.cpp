#include "modules/cluster/Roster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "modules/cluster/Bucket.h"
#include "modules/cluster/Link.h"
#include "NatsServer.h"

namespace {

using namespace std::chrono_literals;
using cluster::Key;
using cluster::KeyKind;
using cluster::Roster;
using cluster::Stamp;

/// One node's roster on its own engine connection, as a node's roster thread uses it: its link
/// can be made to look down, its live peers are a set, its notices are counted.
struct Node {
  std::string name;
  std::unique_ptr<cluster::Link> link;
  std::unique_ptr<cluster::Bucket> bucket;
  std::unique_ptr<Roster> roster;
  std::atomic<bool> up{true};
  std::atomic<bool> proxyThere{true};  ///< what noticeHeard answers
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  std::atomic<std::int64_t> wallMs{1000};  ///< the node's clock, for the stamps its deletes leave
  std::set<std::string> alive;
  std::mutex mu;
  std::vector<Key> notices;
  std::vector<std::string> failures;

  Node(const std::string& node, const NatsServer& engine) : name(node) {
    cluster::LinkOptions options;
    options.Urls = {engine.Url()};
    options.Name = node;
    options.ReconnectWait = 100ms;
    auto [l, err] = cluster::Link::Connect(options);
    EXPECT_FALSE(err) << err.Text();
    link = std::move(l);
    auto [b, openErr] = cluster::Bucket::Open(*link, "relay-roster", 1);
    EXPECT_FALSE(openErr) << openErr.Text();
    bucket = std::move(b);
    roster = std::make_unique<Roster>(
        *bucket, node,
        Roster::Hooks{[this] { return up.load() && link->Up(); }, [this](const std::string& n) { return alive.contains(n); },
                      [this](const Key& k) {
                        std::lock_guard lock(mu);
                        notices.push_back(k);
                      },
                      [this](const std::string& what) {
                        std::lock_guard lock(mu);
                        failures.push_back(what);
                      },
                      [](const std::string&, std::size_t) {}, [this] { return proxyThere.load(); },
                      [this] { return now; }, [this] { return Stamp{wallMs.load(), 0, name}; }});
  }
  ~Node() {
    roster.reset();
    bucket.reset();
    link.reset();
  }
  std::size_t noticesFor(const Key& key) {
    std::lock_guard lock(mu);
    return std::count(notices.begin(), notices.end(), key);
  }
};

Stamp at(std::int64_t wallMs, const std::string& node) { return Stamp{wallMs, 0, node}; }

const Key page{KeyKind::Voice, std::string("uuid-1\0x", 8)};

class RosterTest : public testing::Test {
 public:
  void SetUp() override { fresh(); }
  void TearDown() override {
    nodes.clear();
    engine.reset();
  }
  /// A new engine with an empty bucket, and three nodes on it.
  void fresh() {
    TearDown();
    engine = NatsServer::Start();
    for (const char* name : {"n1", "n2", "n3"}) nodes.emplace(name, std::make_unique<Node>(name, *engine));
  }
  Node& node(const std::string& name) { return *nodes.at(name); }
  /// The page attaches on a node whose link is down: its entry is not written.
  void attachUnwritten(const std::string& name, std::int64_t wallMs) {
    node(name).up = false;
    node(name).roster->Hold(page, at(wallMs, name));
  }
  /// The node closes the page while the link is down (a fence), the notice owed; then its link
  /// comes back, with its clock at wallMs.
  void releaseOwedThroughOutage(const std::string& name, std::int64_t wallMs) {
    node(name).up = false;
    node(name).roster->Release(page, true);
    node(name).wallMs = wallMs;
    node(name).up = true;
    node(name).roster->LinkBack();
  }
  /// The node, its link still down, closes the page with its notice owed; then the link returns.
  void releaseAndReconnect(const std::string& name) {
    node(name).roster->Release(page, true);
    node(name).up = true;
    node(name).roster->LinkBack();
  }
  /// The node the roster names for key, or "" when it names none.
  std::string holder(const Key& key) {
    auto [entry, err] = node("n1").bucket->Read(cluster::RosterKey(key));
    EXPECT_FALSE(err) << err.Text();
    return entry ? cluster::ParseRosterValue(entry->value).node : "";
  }
  /// Notices for key from every node.
  std::size_t notices(const Key& key) {
    std::size_t n = 0;
    for (auto& [name, nd] : nodes) n += nd->noticesFor(key);
    return n;
  }

  std::unique_ptr<NatsServer> engine;
  std::map<std::string, std::unique_ptr<Node>> nodes;
};

// The roster's value carries the holder's claim stamp; an older value without one is the oldest.
TEST(RosterValue, CarriesTheHolderAndItsStampAndReadsAnOldValueAsTheOldest) {
  const Stamp stamp{1735900000123, 7, "n1-ab12cd"};
  EXPECT_EQ(cluster::ParseRosterValue(cluster::RosterValue(stamp)), stamp);
  EXPECT_EQ(cluster::ParseRosterValue("n1-ab12cd"), (Stamp{0, 0, "n1-ab12cd"}));
  EXPECT_EQ(cluster::ParseRosterValue("n1 x y"), (Stamp{0, 0, "n1"}));
  EXPECT_LT(cluster::ParseRosterValue("n2"), (Stamp{1, 0, "n1"}));
  EXPECT_EQ(cluster::PageOfRosterKey(cluster::RosterKey(page)), page);
  EXPECT_EQ(cluster::PageOfRosterKey(cluster::RosterKey({KeyKind::Server, "proxy-1"})), std::nullopt);
}

// Writes by several nodes, in whatever order they reach the roster thread: the entry names the
// newest holder, and a holder that died and was buried gives its page's notice to whoever takes
// its entry.
TEST_F(RosterTest, AHoldNeverOverwritesANewerHolderAndTakesABuriedOnesEntryWithItsNotice) {
  const struct {
    const char* label;
    std::function<void(RosterTest&)> steps;
    const char* holder;
    std::size_t notices;
  } cases[] = {
      {"a late write of an older attach leaves the newer holder",
       [](RosterTest& t) {
         t.node("n2").roster->Hold(page, at(200, "n2"));
         t.node("n1").roster->Hold(page, at(100, "n1"));
       },
       "n2", 0},
      {"a newer attach takes a live peer's entry, with no notice",
       [](RosterTest& t) {
         t.node("n1").roster->Hold(page, at(100, "n1"));
         t.node("n2").alive = {"n1"};
         t.node("n2").roster->Hold(page, at(200, "n2"));
       },
       "n2", 0},
      {"a newer attach takes a silent node's entry that nobody buried yet, with no notice",
       [](RosterTest& t) {
         t.node("n1").roster->Hold(page, at(100, "n1"));
         t.node("n2").roster->Hold(page, at(200, "n2"));
       },
       "n2", 0},
      {"an attach takes a buried node's entry and sends the page's notice; the obituary sends none",
       [](RosterTest& t) {
         t.node("n1").roster->Hold(page, at(100, "n1"));
         ASSERT_TRUE(t.node("n3").bucket->Create("obit.n1", "n3").first);
         t.node("n2").roster->Hold(page, at(200, "n2"));
         t.node("n3").roster->Bury("n1");
       },
       "n2", 1},
      {"a page's release deletes the entry only while it is its node's",
       [](RosterTest& t) {
         t.node("n1").roster->Hold(page, at(100, "n1"));
         t.node("n2").roster->Hold(page, at(200, "n2"));
         t.node("n1").roster->Release(page, false);
       },
       "n2", 0},
      {"an entry of an earlier build (no stamp) is taken by any attach",
       [](RosterTest& t) {
         ASSERT_NE(t.node("n1").bucket->Write(cluster::RosterKey(page), "n1", 0).first, 0u);
         t.node("n2").roster->Hold(page, at(1, "n2"));
       },
       "n2", 0},
      {"the obituary of a dead node sends its page's notice once, and clears the entry",
       [](RosterTest& t) {
         t.node("n1").roster->Hold(page, at(100, "n1"));
         t.node("n2").roster->Bury("n1");
         t.node("n3").roster->Bury("n1");
       },
       "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fresh();
    c.steps(*this);
    EXPECT_EQ(holder(page), c.holder);
    EXPECT_EQ(notices(page), c.notices);
    for (auto& [name, nd] : nodes) EXPECT_TRUE(nd->failures.empty()) << name << ": " << nd->failures.front();
  }
}

// A page let go while its node could not reach the engine (fenced, woken): its notice is owed,
// and goes exactly once in the cluster, from the node it left or from a survivor's obituary.
TEST_F(RosterTest, AnOwedNoticeGoesOnceWhoeverSendsIt) {
  const struct {
    const char* label;
    std::function<void(RosterTest&)> during;  ///< while n1's link is down
    const char* sender;                       ///< "" when no notice may go
  } cases[] = {
      {"the outage ends before anyone speaks for n1: n1 sends it", [](RosterTest&) {}, "n1"},
      {"a survivor buried n1 meanwhile: the obituary sent it, n1 sends none",
       [](RosterTest& t) { t.node("n3").roster->Bury("n1"); }, "n3"},
      {"the page attached again on n2 meanwhile: nobody sends it",
       [](RosterTest& t) { t.node("n2").roster->Hold(page, at(200, "n2")); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fresh();
    Node& n1 = node("n1");
    n1.roster->Hold(page, at(100, "n1"));
    n1.up = false;
    n1.roster->Release(page, true);
    EXPECT_EQ(n1.roster->Unsettled(), 1u);
    c.during(*this);
    n1.up = true;
    n1.roster->LinkBack();
    EXPECT_EQ(n1.roster->Unsettled(), 0u);
    EXPECT_EQ(notices(page), std::string(c.sender).empty() ? 0u : 1u);
    if (!std::string(c.sender).empty()) {
      EXPECT_EQ(node(c.sender).noticesFor(page), 1u);
    }
  }
}

// A page that moved from n1 to n2 while n2 could not reach the engine: n2's entry was never
// written when n2 let the page go (a fence closed it), with the notice owed. The key's last
// delete decides whether n2 still sends it: not when another node's delete sent the page's
// notice after n2's attach (it told of this leave), yes when that delete was silent or came
// before the attach, or was n2's own.
TEST_F(RosterTest, ANodeWhoseEntryWasNeverWrittenSendsItsOwedNoticeOnlyIfNoneWentSinceItsAttach) {
  const struct {
    const char* label;
    std::function<void(RosterTest&)> steps;  ///< after n1's written entry at 100
    std::map<std::string, std::size_t> notices;
  } cases[] = {
      {"n1 deletes its entry with its owed notice after n2's attach: n2 sends none",
       [](RosterTest& t) {
         t.attachUnwritten("n2", 200);
         t.releaseOwedThroughOutage("n1", 300);
         t.releaseAndReconnect("n2");
       },
       {{"n1", 1}, {"n2", 0}}},
      {"n3 buries n1 after n2's attach, with the page's notice: n2 sends none",
       [](RosterTest& t) {
         t.attachUnwritten("n2", 200);
         t.node("n3").wallMs = 300;
         t.node("n3").roster->Bury("n1");
         t.releaseAndReconnect("n2");
       },
       {{"n3", 1}, {"n2", 0}}},
      {"n1 yielded the page to n2 and deleted its entry silently: n2 sends it",
       [](RosterTest& t) {
         t.attachUnwritten("n2", 200);
         t.node("n1").wallMs = 300;
         t.node("n1").roster->Release(page, false);
         t.releaseAndReconnect("n2");
       },
       {{"n1", 0}, {"n2", 1}}},
      {"n1's notice went before n2's attach (the page left, then came back on n2): both send",
       [](RosterTest& t) {
         t.releaseOwedThroughOutage("n1", 150);
         t.attachUnwritten("n2", 200);
         t.releaseAndReconnect("n2");
       },
       {{"n1", 1}, {"n2", 1}}},
      {"the page left n2 and came back there before n2's delete went: n2's own marker silences nothing",
       [](RosterTest& t) {
         t.node("n2").roster->Hold(page, at(200, "n2"));
         t.releaseOwedThroughOutage("n2", 300);
         t.attachUnwritten("n2", 250);  // stamped on the link thread before the roster thread's delete
         t.releaseAndReconnect("n2");
       },
       {{"n1", 0}, {"n2", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fresh();
    node("n1").roster->Hold(page, at(100, "n1"));
    c.steps(*this);
    for (auto& [name, nd] : nodes) {
      EXPECT_EQ(nd->noticesFor(page), c.notices.contains(name) ? c.notices.at(name) : 0u) << name;
      EXPECT_EQ(nd->roster->Unsettled(), 0u) << name;
      EXPECT_TRUE(nd->failures.empty()) << name << ": " << nd->failures.front();
    }
    EXPECT_EQ(holder(page), "");
  }
}

// A notice owed through an outage that closed the proxy too waits, its entry still this node's,
// until the proxy is registered again, and goes once; a page back elsewhere meanwhile gets none;
// past the wait's bound it goes anyway, as one node's notice to an absent proxy does.
TEST_F(RosterTest, AnOwedNoticeWaitsForTheProxyToBeRegisteredAgain) {
  struct Step {
    const char* what;  ///< "settle" (a retry round), "proxy back", "attach n2", "later" (time passes)
    bool waits;        ///< whether a notice waits for the proxy on n1 after the step
    int seconds = 0;   ///< for "later"
  };
  const struct {
    const char* label;
    std::vector<Step> steps;
    const char* holder;  ///< the entry at the end ("" none)
    std::size_t notices;
  } cases[] = {
      {"the proxy comes back: the notice goes at the next round, once",
       {{"settle", true}, {"later", true, 2}, {"settle", true}, {"proxy back", true}, {"settle", false},
        {"settle", false}},
       "", 1},
      {"the page attaches on n2 while the notice waits: none goes, n2 holds it",
       {{"settle", true}, {"attach n2", true}, {"proxy back", true}, {"settle", false}}, "n2", 0},
      {"the proxy stays away: the notice waits its bound, then goes",
       {{"settle", true}, {"later", true, 29}, {"settle", true}, {"later", true, 1}, {"settle", false}}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fresh();
    Node& n1 = node("n1");
    n1.roster->Hold(page, at(100, "n1"));
    n1.up = false;
    n1.proxyThere = false;
    n1.roster->Release(page, true);
    n1.up = true;
    n1.roster->LinkBack();
    EXPECT_TRUE(n1.roster->NoticesWaiting());
    EXPECT_EQ(holder(page), "n1");  // kept while the notice waits, so that an attach elsewhere takes it
    for (const Step& step : c.steps) {
      const std::string what = step.what;
      if (what == "settle") n1.roster->Settle();
      if (what == "proxy back") n1.proxyThere = true;
      if (what == "attach n2") node("n2").roster->Hold(page, at(200, "n2"));
      if (what == "later") n1.now += std::chrono::seconds(step.seconds);
      EXPECT_EQ(n1.roster->NoticesWaiting(), step.waits) << "after " << what;
    }
    EXPECT_EQ(holder(page), c.holder);
    EXPECT_EQ(notices(page), c.notices);
    EXPECT_EQ(n1.roster->Unsettled(), 0u);
  }
}

// The attach of a page whose node died races that node's obituary: exactly one of them deletes
// the entry, so exactly one notice goes.
TEST_F(RosterTest, AnAttachRacingTheObituaryOfThePagesDeadNodeSendsOneNoticeBetweenThem) {
  constexpr int rounds = 10;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const Key racing{KeyKind::Mobile, "race-" + std::to_string(round)};
    node("n1").roster->Hold(racing, at(100, "n1"));
    ASSERT_TRUE(node("n3").bucket->Create("obit.n1", "n3").first);
    std::thread attach([&] { node("n2").roster->TakeFromDead(racing); });
    std::thread obituary([&] { node("n3").roster->Bury("n1"); });
    attach.join();
    obituary.join();
    EXPECT_EQ(notices(racing), 1u);
    EXPECT_EQ(holder(racing), "");
    ASSERT_FALSE(node("n3").bucket->Remove("obit.n1"));
  }
}

// The engine came back without its store: at the link's return the bucket is made again and
// holds what each node holds; a notice owed meanwhile goes (nobody could have sent it).
TEST_F(RosterTest, ABucketLostWithTheEnginesStoreIsRefilledAtTheLinksReturn) {
  const Key left{KeyKind::Mobile, "left"};
  Node& n1 = node("n1");
  n1.roster->Hold(page, at(100, "n1"));
  n1.roster->Hold(left, at(100, "n1"));
  engine->RestartWithoutStore();
  n1.up = false;
  n1.roster->Release(left, true);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!n1.link->Up() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  n1.up = true;
  n1.roster->LinkBack();
  EXPECT_EQ(n1.roster->Unsettled(), 0u);
  EXPECT_EQ(holder(page), "n1");
  EXPECT_EQ(holder(left), "");
  EXPECT_EQ(n1.noticesFor(left), 1u);
}

}  // namespace
