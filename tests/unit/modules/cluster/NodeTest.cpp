#include "modules/cluster/Node.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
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

/// One node of a cluster on a real engine, with the I/O threads running, so that its sends go
/// through the passes of those threads as the relay's do. The node and the I/O threads are the
/// process's own: one for the whole test program.
class OneNode : public testing::Environment {
 public:
  void SetUp() override {
    engine = NatsServer::Start();
    cluster::Settings settings;
    settings.NatsUrls = engine->Url();
    settings.NodeName = "sender";
    settings.Roster = false;
    cluster::NodeHooks hooks{
        [](const Key&, cluster::Frame&&) { return cluster::Delivery::NotHeld; },
        [](const Key&) { return false; },
        [](const Key&) {},
        [](std::uint64_t, std::uint64_t, cluster::Outcome) {},
        [](const std::vector<cluster::PendingTable::Resolved>&) {},
        [](bool) {},
        [](const Key&) {},
        {KeyKind::Server, "proxy-1"}};
    auto [started, err] = cluster::Node::Start(settings, "host", std::move(hooks));
    ASSERT_FALSE(err) << err.Text();
    node = std::move(started);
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

/// Runs `pass` as one pass of the first I/O thread and waits until it has run.
void inOnePass(std::function<void()> pass) {
  std::mutex mu;
  std::condition_variable done;
  bool ran = false;
  boost::asio::post(executors::Io(0), [&] {
    pass();
    std::lock_guard lock(mu);
    ran = true;
    done.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(done.wait_for(lock, 5s, [&] { return ran; }));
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

const testing::Environment* const oneNode = testing::AddGlobalTestEnvironment(new OneNode);

}  // namespace
