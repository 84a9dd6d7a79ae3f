#include "modules/cluster/Node.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NatsServer.h"
#include "modules/cluster/Link.h"
#include "modules/cluster/subjects.h"
#include "platform/executors/executors.h"

namespace {

using namespace std::chrono_literals;
using cluster::Key;
using cluster::KeyKind;

/// Holds the one thread that reaches it, once armed, until opened (5 s at most): a test's way to
/// stop a thread of the node where the relay's hook would run.
class Gate {
 public:
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
    entered_ = open_ = false;
  }
  /// The hook's side.
  void Pass() {
    std::unique_lock lock(mu_);
    if (!armed_) return;
    armed_ = false;
    entered_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, 5s, [&] { return open_; });
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool armed_ = false, entered_ = false, open_ = false;
};

/// What the node's calls on the relay come to in these tests.
struct Relay {
  static inline std::atomic<cluster::Delivery> outcome{cluster::Delivery::NotHeld};
  static inline std::atomic<int> deliveries{0};
  static inline Gate delivery;  ///< holds a delivery thread in the relay's delivery
  static inline Gate yield;     ///< holds the link thread in the relay's yield
  static inline std::atomic<unsigned> passesEnded{0};
  static void passEnded() { passesEnded.fetch_add(1); }
};

/// One node of a cluster on a real engine, with the I/O threads running, so that its sends go
/// through the passes of those threads as the relay's do. The node and the I/O threads are the
/// process's own: one for the whole test program. Its peers would give it up after dead_after:
/// a sleep of 0.75 s (dead_after less a heartbeat) is a wake for it.
class OneNode : public testing::Environment {
 public:
  void SetUp() override {
    engine = NatsServer::Start();
    cluster::Settings settings;
    settings.NatsUrls = engine->Url();
    settings.NodeName = "sender";
    settings.Roster = false;
    settings.Heartbeat = 0.25;
    settings.DeadAfter = 1;
    cluster::NodeHooks hooks{
        [](const Key&, cluster::Frame&&) {
          Relay::delivery.Pass();
          Relay::deliveries.fetch_add(1);
          return Relay::outcome.load();
        },
        [](const Key&) { return false; },
        [](const Key&) { Relay::yield.Pass(); },
        [](std::uint64_t, std::uint64_t, cluster::Outcome) {},
        [](const std::vector<cluster::PendingTable::Resolved>&) {},
        [](bool) {},
        [](const Key&) {},
        {KeyKind::Server, "proxy-1"}};
    auto [started, err] = cluster::Node::Start(settings, "host", std::move(hooks));
    ASSERT_FALSE(err) << err.Text();
    node = std::move(started);
    // After the node's own: when it runs, the node has handed the pass's sends to its link thread.
    executors::AddEndOfPassHook(&Relay::passEnded);
    io = std::thread([] { executors::RunIo(); });
  }
  void TearDown() override {
    executors::StopIo();
    io.join();
    node.reset();
    engine.reset();
  }

  static inline std::unique_ptr<NatsServer> engine;
  static inline std::unique_ptr<cluster::Node> node;
  std::thread io;
};

/// Every message that arrives on some subjects, per subject in arrival order, as words: "F:<the
/// frame's message>" for each frame (a batch gives one word per frame) and "Q" for a probe.
class Observer {
 public:
  explicit Observer(const std::vector<std::string>& subjects) {
    cluster::LinkOptions options;
    options.Urls = {OneNode::engine->Url()};
    options.Name = "observer";
    auto [link, err] = cluster::Link::Connect(options);
    EXPECT_FALSE(err) << err.Text();
    link_ = std::move(link);
    for (const auto& subject : subjects) {
      auto [id, subErr] = link_->Subscribe(subject, [this, subject](const cluster::LinkMessage& m) { note(subject, m); });
      EXPECT_FALSE(subErr) << subErr.Text();
    }
    // A round trip through the engine: the subscriptions are in place before anything is sent.
    bool back = false;
    auto [id, subErr] = link_->Subscribe("observer.settle", [this, &back](const cluster::LinkMessage&) {
      std::lock_guard lock(mu_);
      back = true;
      changed_.notify_all();
    });
    EXPECT_FALSE(subErr) << subErr.Text();
    EXPECT_FALSE(link_->Publish("observer.settle", "x"));
    std::unique_lock lock(mu_);
    EXPECT_TRUE(changed_.wait_for(lock, 5s, [&] { return back; }));
  }

  /// What arrived per subject once `words` words have, or after 5 s.
  std::map<std::string, std::vector<std::string>> Wait(std::size_t words) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 5s, [&] { return count_ >= words; });
    return got_;
  }

 private:
  void note(const std::string& subject, const cluster::LinkMessage& m) {
    auto [env, err] = cluster::Decode(m.data);
    std::lock_guard lock(mu_);
    auto& list = got_[subject];
    if (err) {
      list.push_back("bad");
    } else if (auto* frame = std::get_if<cluster::Frame>(&env)) {
      list.push_back("F:" + frame->message);
    } else if (auto* frames = std::get_if<cluster::Frames>(&env)) {
      for (const auto& f : frames->frames) list.push_back("F:" + f.message);
    } else if (std::holds_alternative<cluster::Probe>(env)) {
      list.push_back("Q");
    } else {
      list.push_back("other");
    }
    count_ = 0;
    for (const auto& [s, words] : got_) count_ += words.size();
    changed_.notify_all();
  }

  std::unique_ptr<cluster::Link> link_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<std::string>> got_;
  std::size_t count_ = 0;
};

/// Whether `done` holds within `limit`, asked every millisecond.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

/// Runs `pass` as one pass of the first I/O thread and waits until it has run, and the end of
/// its pass with it.
void inOnePass(std::function<void()> pass) {
  std::mutex mu;
  std::condition_variable done;
  bool ran = false;
  unsigned endedBefore = 0;
  boost::asio::post(executors::Io(0), [&] {
    pass();
    std::lock_guard lock(mu);
    endedBefore = Relay::passesEnded.load();
    ran = true;
    done.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(done.wait_for(lock, 5s, [&] { return ran; }));
  ASSERT_TRUE(waitFor([&] { return Relay::passesEnded.load() > endedBefore; }));
}

// What one pass of a sender's thread sends reaches each destination in the order it was sent:
// the disconnection notice of a page that left after its last frames to the proxy, and a probe
// after the same sender's frames to that page.
TEST(NodePass, WhatAPassSendsReachesEachDestinationInItsOrder) {
  const cluster::Subjects subjects("relay", "observer");
  const std::string proxy = subjects.Server("proxy-1");
  const Key proxyKey{KeyKind::Server, "proxy-1"};
  struct Send {
    const char* what;  ///< "frame", "notice" or "probe"
    Key to;
    const char* message;
  };
  const struct {
    const char* label;
    std::string uuid;
    std::vector<Send> sends;
    std::vector<std::pair<std::string, std::vector<std::string>>> expect;  ///< subject -> words
  } cases[] = {
      {"a page's frames to the proxy, then its notice",
       "u1",
       {{"frame", proxyKey, "f1"}, {"frame", proxyKey, "f2"}, {"notice", proxyKey, "gone"}},
       {{proxy, {"F:f1", "F:f2", "F:gone"}}}},
      {"frames to two destinations, then the notice",
       "u2",
       {{"frame", {KeyKind::Mobile, "u2"}, "m1"}, {"frame", proxyKey, "f1"}, {"notice", proxyKey, "gone"}},
       {{proxy, {"F:f1", "F:gone"}}, {subjects.Page("u2", cluster::PageSide::Mobile), {"F:m1"}}}},
      {"a game server's frames to a page, then its probe of the player's pages",
       "u3",
       {{"frame", {KeyKind::Voice, "u3"}, "v1"}, {"frame", {KeyKind::Voice, "u3"}, "v2"},
        {"probe", {KeyKind::Voice, "u3"}, ""}, {"probe", {KeyKind::Mobile, "u3"}, ""}},
       {{subjects.Page("u3", cluster::PageSide::Voice), {"F:v1", "F:v2", "Q"}},
        {subjects.Page("u3", cluster::PageSide::Mobile), {"Q"}}}},
      {"a probe, then frames to the same page",
       "u4",
       {{"probe", {KeyKind::Voice, "u4"}, ""}, {"frame", {KeyKind::Voice, "u4"}, "v1"},
        {"frame", {KeyKind::Voice, "u4"}, "v2"}},
       {{subjects.Page("u4", cluster::PageSide::Voice), {"Q", "F:v1", "F:v2"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> watched;
    std::size_t words = 0;
    for (const auto& [subject, list] : c.expect) {
      watched.push_back(subject);
      words += list.size();
    }
    Observer observer(watched);
    inOnePass([&] {
      for (const Send& s : c.sends) {
        const cluster::Frame frame{cluster::RouteLogger::Minecraft, s.message};
        if (std::string(s.what) == "frame") {
          EXPECT_FALSE(OneNode::node->Send(1, s.to, frame).second);
        } else if (std::string(s.what) == "notice") {
          OneNode::node->SendNotice(s.to, frame, {KeyKind::Voice, c.uuid});
        } else {
          EXPECT_FALSE(OneNode::node->Probe(1, s.to).second);
        }
      }
    });
    const auto got = observer.Wait(words);
    const std::map<std::string, std::vector<std::string>> expected(c.expect.begin(), c.expect.end());
    EXPECT_EQ(got, expected);
  }
}

// ---- relay_cluster_dropped_total: what moves each reason that cannot be made from outside

using Counts = std::map<std::string, double>;

/// The node's relay_cluster_dropped_total, by reason.
Counts dropped() {
  std::string out;
  OneNode::node->WriteMetrics(out);
  static const std::regex sample(R"re(relay_cluster_dropped_total\{reason="([a-z_]+)"\} (\S+))re");
  Counts by;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, sample)) by[m[1]] = std::stod(m[2]);
  }
  return by;
}

/// How each reason moved since `before`.
Counts movedSince(const Counts& before) {
  Counts now = dropped();
  for (auto& [reason, n] : now) n -= before.count(reason) != 0 ? before.at(reason) : 0;
  return now;
}

/// Every reason at 0 but those given.
Counts only(const Counts& moves) {
  Counts all;
  for (const char* reason : {"link_down", "link_full", "not_held", "slow_consumer", "over_share", "woken"})
    all[reason] = 0;
  for (const auto& [reason, n] : moves) all.at(reason) = n;
  return all;
}

/// A client of the engine that is no node: it publishes what another node's relay would.
std::unique_ptr<cluster::Link> peerLink() {
  cluster::LinkOptions options;
  options.Urls = {OneNode::engine->Url()};
  options.Name = "peer";
  auto [link, err] = cluster::Link::Connect(options);
  EXPECT_FALSE(err) << err.Text();
  return std::move(link);
}

/// Asks the holder of a subject whether it holds it until it answers: the node's subscription is
/// in place, and whatever was published there before has been handled.
void roundTrip(cluster::Link& link, const std::string& subject) {
  EXPECT_TRUE(waitFor([&] { return link.Ask(subject, cluster::Encode(cluster::Probe{}), 200ms).has_value(); }))
      << "no answer on " << subject;
}

/// A lone frame and a batch of two: three frames in two messages.
void publishThreeFrames(cluster::Link& link, const std::string& subject) {
  EXPECT_FALSE(link.Publish(subject, cluster::Encode(cluster::Frame{cluster::RouteLogger::Web, "one"})));
  EXPECT_FALSE(link.Publish(subject, cluster::Encode(cluster::Frames{{{cluster::RouteLogger::Web, "two"},
                                                                        {cluster::RouteLogger::Minecraft, "three"}}})));
}

const cluster::Subjects subjects("relay", "peer");

// A frame from another node counts the reason its delivery names, a batch frame by frame; one
// written, or refused by a closing connection (which says so itself), counts none.
TEST(NodeDrops, ADeliveryCountsTheReasonItsOutcomeNames) {
  const struct {
    const char* label;
    cluster::Delivery outcome;
    Counts moves;
  } cases[] = {
      {"written", cluster::Delivery::Written, {}},
      {"no connection here holds the key any more", cluster::Delivery::NotHeld, {{"not_held", 3}}},
      {"past the page's share of the destination's queue", cluster::Delivery::OverShare, {{"over_share", 3}}},
      {"the connection is closing", cluster::Delivery::Failed, {}},
  };
  auto peer = peerLink();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Key key{KeyKind::Voice, "delivered-" + std::to_string(++n)};
    const std::string subject = subjects.Page(key.id, cluster::PageSide::Voice);
    OneNode::node->Hold(key);
    roundTrip(*peer, subject);
    Relay::outcome = c.outcome;
    Relay::deliveries = 0;
    const Counts before = dropped();
    publishThreeFrames(*peer, subject);
    roundTrip(*peer, subject);
    EXPECT_EQ(Relay::deliveries.load(), 3);
    EXPECT_EQ(movedSince(before), only(c.moves));
    OneNode::node->Release(key);
  }
  Relay::outcome = cluster::Delivery::NotHeld;
}

// A key's messages pile up in the library while the node cannot take them: past the library's
// bound for a subscription (65536 messages) it drops them and reports it, which is counted.
TEST(NodeDrops, ASubscriptionTheLibraryDropsFromIsCountedAsASlowConsumer) {
  auto peer = peerLink();
  const Key key{KeyKind::Mobile, "slow"};
  const std::string subject = subjects.Page(key.id, cluster::PageSide::Mobile);
  OneNode::node->Hold(key);
  roundTrip(*peer, subject);
  Relay::outcome = cluster::Delivery::Written;
  const Counts before = dropped();
  Relay::delivery.Arm();
  const std::string frame = cluster::Encode(cluster::Frame{cluster::RouteLogger::Web, "x"});
  ASSERT_FALSE(peer->Publish(subject, frame));
  ASSERT_TRUE(Relay::delivery.WaitEntered());
  for (int i = 0; i < 70000; ++i) ASSERT_FALSE(peer->Publish(subject, frame));
  const bool reported = waitFor([&] { return movedSince(before)["slow_consumer"] >= 1; }, 10s);
  Relay::delivery.Open();
  EXPECT_TRUE(reported) << "no slow consumer reported";
  roundTrip(*peer, subject);
  Counts moves = movedSince(before);
  EXPECT_GE(moves["slow_consumer"], 1);
  moves.erase("slow_consumer");
  Counts others = only({});
  others.erase("slow_consumer");
  EXPECT_EQ(moves, others);
  OneNode::node->Release(key);
  Relay::outcome = cluster::Delivery::NotHeld;
}

// The node's link thread (which reads the engine too) held in a yield for longer than its peers
// wait before giving it up: the sends of a pass that waited for it are dropped as woken, each
// once, not as refused by the link, which is up.
TEST(NodeDrops, APassThatWaitedThroughASleepIsCountedAsWoken) {
  auto peer = peerLink();
  const Key key{KeyKind::Voice, "yielded"};
  const std::string subject = subjects.Page(key.id, cluster::PageSide::Voice);
  OneNode::node->Hold(key);
  roundTrip(*peer, subject);
  const Counts before = dropped();

  // A newer claim from another node: the link thread yields the key, and stays in the yield.
  Relay::yield.Arm();
  const auto later = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch() + 10s).count();
  ASSERT_FALSE(peer->Publish(subject, cluster::Encode(cluster::Claim{{later, 0, "peer"}})));
  ASSERT_TRUE(Relay::yield.WaitEntered());
  std::this_thread::sleep_for(900ms);  // past dead_after less a heartbeat, with nothing ticking
  inOnePass([] {
    for (const char* message : {"a", "b"})
      EXPECT_FALSE(OneNode::node->Send(1, {KeyKind::Voice, "elsewhere"}, {cluster::RouteLogger::Web, message}).second);
  });
  Relay::yield.Open();

  EXPECT_TRUE(waitFor([&] { return movedSince(before)["woken"] >= 2; }));
  EXPECT_TRUE(waitFor([] { return OneNode::node->Awake(); }));
  EXPECT_EQ(movedSince(before), only({{"woken", 2}}));
}

const testing::Environment* const oneNode = testing::AddGlobalTestEnvironment(new OneNode);

}  // namespace
