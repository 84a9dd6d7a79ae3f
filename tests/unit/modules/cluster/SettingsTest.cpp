#include "modules/cluster/Settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using cluster::Settings;

TEST(Settings, DefaultsAreOneNodeAndPassTheCheck) {
  const Settings s;
  EXPECT_FALSE(s.Enabled());
  EXPECT_EQ(s.subjectPrefix, "relay");
  EXPECT_EQ(s.deliveryThreads, 2);
  EXPECT_EQ(s.linkPing, 1);
  EXPECT_EQ(s.heartbeat, 0.5);
  EXPECT_EQ(s.fenceAfter, 1);
  EXPECT_EQ(s.deadAfter, 6);
  EXPECT_EQ(s.probeTimeout, 1);
  EXPECT_EQ(s.barrierInterval, 0.005);
  EXPECT_EQ(s.maxLinkBufferBytes, 67108864);
  EXPECT_EQ(s.maxUnresolved, 65536);
  EXPECT_TRUE(s.roster);
  EXPECT_EQ(s.rosterReplicas, 1);
  const auto err = cluster::Check(s);
  EXPECT_FALSE(err) << err.Text();
}

TEST(Settings, EachBadValueIsNamedByItsKey) {
  const struct {
    const char* label;
    std::function<void(Settings&)> change;
    const char* named;
  } cases[] = {
      {"zero ping", [](Settings& s) { s.linkPing = 0; }, "cluster.link_ping must be a positive number"},
      {"negative heartbeat", [](Settings& s) { s.heartbeat = -0.5; }, "cluster.heartbeat must be a positive"},
      {"zero fence", [](Settings& s) { s.fenceAfter = 0; }, "cluster.fence_after must be a positive"},
      {"NaN dead_after", [](Settings& s) { s.deadAfter = std::nan(""); }, "cluster.dead_after must be a positive"},
      {"infinite probe", [](Settings& s) { s.probeTimeout = INFINITY; }, "cluster.probe_timeout must be a positive"},
      {"zero barrier", [](Settings& s) { s.barrierInterval = 0; }, "cluster.barrier_interval must be a positive"},
      {"no delivery thread", [](Settings& s) { s.deliveryThreads = 0; }, "cluster.delivery_threads must be at least 1"},
      {"no link buffer", [](Settings& s) { s.maxLinkBufferBytes = 0; }, "cluster.max_link_buffer_bytes must be positive"},
      {"no pending", [](Settings& s) { s.maxUnresolved = -1; }, "cluster.max_unresolved must be positive"},
      {"no roster copy", [](Settings& s) { s.rosterReplicas = 0; }, "cluster.roster_replicas must be 1 to 5, not 0"},
      {"more roster copies than the engine keeps", [](Settings& s) { s.rosterReplicas = 6; },
       "cluster.roster_replicas must be 1 to 5, not 6"},
      {"prefix with a wildcard", [](Settings& s) { s.subjectPrefix = "re*"; }, "cluster.subject_prefix"},
      {"empty prefix", [](Settings& s) { s.subjectPrefix = ""; }, "cluster.subject_prefix"},
      {"dotted prefix with the roster on", [](Settings& s) { s.subjectPrefix = "prod.relay"; },
       "the bucket \"prod.relay-roster\" cannot have a dot"},
      {"node name with a dot", [](Settings& s) { s.nodeName = "a.b"; }, "cluster.node_name"},
      {"dead_after at the bound", [](Settings& s) { s.deadAfter = 4.5; },
       "cluster.dead_after must be more than cluster.fence_after + 3 * cluster.link_ping + cluster.heartbeat "
       "(1 + 3 * 1 + 0.5 = 4.5), not 4.5"},
      {"a longer fence without a longer dead_after", [](Settings& s) { s.fenceAfter = 3; },
       "cluster.dead_after must be more than"},
      {"a longer ping", [](Settings& s) { s.linkPing = 2; }, "(1 + 3 * 2 + 0.5 = 7.5), not 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Settings s;
    c.change(s);
    const auto err = cluster::Check(s);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.named), std::string::npos) << err.Text();
  }
}

TEST(Settings, JustPastTheBoundPasses) {
  Settings s;
  s.deadAfter = 4.51;
  EXPECT_FALSE(cluster::Check(s));
  s.nodeName = "relay-1";
  s.subjectPrefix = "prod.relay";
  s.roster = false;  // no bucket to name
  EXPECT_FALSE(cluster::Check(s));
}

TEST(Settings, EveryProblemIsReportedAtOnce) {
  Settings s;
  s.heartbeat = 0;
  s.maxUnresolved = 0;
  s.nodeName = "a b";
  const std::string text = cluster::Check(s).Text();
  for (const char* key : {"cluster.heartbeat", "cluster.max_unresolved", "cluster.node_name"})
    EXPECT_NE(text.find(key), std::string::npos) << text;
  // With a time already wrong the inequality says nothing more.
  EXPECT_EQ(text.find("dead_after"), std::string::npos) << text;
}

TEST(Settings, NatsUrlsAreCommaSeparatedWithBlanksIgnored) {
  // refused: text that names no URL, which can mean neither one node nor an engine
  const struct {
    const char* value;
    std::vector<std::string> urls;
    bool refused;
  } cases[] = {
      {"", {}, false},
      {"  ", {}, false},
      {",,", {}, true},
      {" , ", {}, true},
      {"nats://a:4222", {"nats://a:4222"}, false},
      {"nats://10.0.0.5:4222, nats://10.0.0.6:4222", {"nats://10.0.0.5:4222", "nats://10.0.0.6:4222"}, false},
      {" nats://a:1 ,\tnats://b:2\n,, ", {"nats://a:1", "nats://b:2"}, false},
      {"nats://a:1,", {"nats://a:1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.value)));
    EXPECT_EQ(Settings::ParseUrls(c.value), c.urls);
    Settings s;
    s.natsUrls = c.value;
    EXPECT_EQ(s.Enabled(), !c.urls.empty());
    const auto err = cluster::CheckUrls(c.value);
    EXPECT_EQ(bool(err), c.refused) << err.Text();
    if (c.refused) {
      EXPECT_NE(err.Text().find("cluster.nats_urls"), std::string::npos) << err.Text();
    }
  }
}

}  // namespace
