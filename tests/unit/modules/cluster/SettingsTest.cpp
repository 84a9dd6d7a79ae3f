/*
 * Checks the cluster settings as an operator would meet them: the defaults, the messages for
 * refused values, the rules that tie several settings together, and how the server URL list is
 * read. The table tests start a fresh Settings per case, change it, and pass it to cluster::Check,
 * whose result converts to true when something is wrong and carries the explanation in Text().
 * Expected messages are matched as fragments, so a rewording in cluster::Check that touches a
 * fragment must be matched here. Nothing connects to an engine; the URLs are only text.
 */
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
  EXPECT_EQ(s.SubjectPrefix, "relay");
  EXPECT_EQ(s.DeliveryThreads, 2);
  EXPECT_EQ(s.LinkPing, 1);
  EXPECT_EQ(s.Heartbeat, 0.5);
  EXPECT_EQ(s.FenceAfter, 1);
  // Depends on the three times above it: the check wants more than 1 + 3 * 1 + 0.5 = 4.5, so 6
  // passes. Raising the default ping or fence may need a larger value here too.
  EXPECT_EQ(s.DeadAfter, 6);
  EXPECT_EQ(s.ProbeTimeout, 1);
  EXPECT_EQ(s.BarrierInterval, 0.005);
  EXPECT_EQ(s.MaxLinkBufferBytes, 67108864);
  EXPECT_EQ(s.MaxUnresolved, 65536);
  EXPECT_TRUE(s.Roster);
  EXPECT_EQ(s.RosterReplicas, 1);
  const auto err = cluster::Check(s);
  EXPECT_FALSE(err) << err.Text();
}

TEST(Settings, EachBadValueIsNamedByItsKey) {
  const struct {
    const char* label;
    std::function<void(Settings&)> change;
    const char* named;
  } cases[] = {
      {"zero ping", [](Settings& s) { s.LinkPing = 0; }, "cluster.link_ping must be a positive number"},
      {"negative heartbeat", [](Settings& s) { s.Heartbeat = -0.5; }, "cluster.heartbeat must be a positive"},
      {"zero fence", [](Settings& s) { s.FenceAfter = 0; }, "cluster.fence_after must be a positive"},
      {"NaN dead_after", [](Settings& s) { s.DeadAfter = std::nan(""); }, "cluster.dead_after must be a positive"},
      {"infinite probe", [](Settings& s) { s.ProbeTimeout = INFINITY; }, "cluster.probe_timeout must be a positive"},
      {"zero barrier", [](Settings& s) { s.BarrierInterval = 0; }, "cluster.barrier_interval must be a positive"},
      {"no delivery thread", [](Settings& s) { s.DeliveryThreads = 0; }, "cluster.delivery_threads must be at least 1"},
      {"no link buffer", [](Settings& s) { s.MaxLinkBufferBytes = 0; }, "cluster.max_link_buffer_bytes must be positive"},
      {"no pending", [](Settings& s) { s.MaxUnresolved = -1; }, "cluster.max_unresolved must be positive"},
      {"no roster copy", [](Settings& s) { s.RosterReplicas = 0; }, "cluster.roster_replicas must be 1 to 5, not 0"},
      {"more roster copies than the engine keeps", [](Settings& s) { s.RosterReplicas = 6; },
       "cluster.roster_replicas must be 1 to 5, not 6"},
      {"prefix with a wildcard", [](Settings& s) { s.SubjectPrefix = "re*"; }, "cluster.subject_prefix"},
      {"empty prefix", [](Settings& s) { s.SubjectPrefix = ""; }, "cluster.subject_prefix"},
      {"dotted prefix with the roster on", [](Settings& s) { s.SubjectPrefix = "prod.relay"; },
       "the bucket \"prod.relay-roster\" cannot have a dot"},
      {"node name with a dot", [](Settings& s) { s.NodeName = "a.b"; }, "cluster.node_name"},
      {"dead_after at the bound", [](Settings& s) { s.DeadAfter = 4.5; },
       "cluster.dead_after must be more than cluster.fence_after + 3 * cluster.link_ping + cluster.heartbeat "
       "(1 + 3 * 1 + 0.5 = 4.5), not 4.5"},
      {"a longer fence without a longer dead_after", [](Settings& s) { s.FenceAfter = 3; },
       "cluster.dead_after must be more than"},
      {"a longer ping", [](Settings& s) { s.LinkPing = 2; }, "(1 + 3 * 2 + 0.5 = 7.5), not 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Settings s;
    c.change(s);
    const auto err = cluster::Check(s);
    // ASSERT leaves the whole test, so the cases after an accepted bad value do not run; the trace
    // label tells which case stopped it.
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.named), std::string::npos) << err.Text();
  }
}

// The other side of the strict bound: with the default times 4.5 is refused and 4.51 accepted. The
// same object then goes on to the naming rules, still with that DeadAfter.
TEST(Settings, JustPastTheBoundPasses) {
  Settings s;
  s.DeadAfter = 4.51;
  EXPECT_FALSE(cluster::Check(s));
  s.NodeName = "relay-1";
  // A dot is allowed in the prefix itself; it is refused only while the roster is on, because the
  // bucket's name is built from the prefix.
  s.SubjectPrefix = "prod.relay";
  s.Roster = false;  // no bucket to name
  EXPECT_FALSE(cluster::Check(s));
}

// One call must gather independent problems instead of stopping at the first, so a single message
// names all three keys. Their order in the text is left open.
TEST(Settings, EveryProblemIsReportedAtOnce) {
  Settings s;
  s.Heartbeat = 0;
  s.MaxUnresolved = 0;
  s.NodeName = "a b";
  const std::string text = cluster::Check(s).Text();
  for (const char* key : {"cluster.heartbeat", "cluster.max_unresolved", "cluster.node_name"})
    EXPECT_NE(text.find(key), std::string::npos) << text;
  // With a time already wrong the inequality says nothing more.
  EXPECT_EQ(text.find("dead_after"), std::string::npos) << text;
}

TEST(Settings, TheLinkIsTlsToEveryServerOrToNoneAndItsKeysComeInPairs) {
  const struct {
    const char* label;
    std::function<void(Settings&)> change;
    const char* named;  ///< "" when the settings pass
    bool tls;
  } cases[] = {
      {"plain URLs, no keys", [](Settings&) {}, "", false},
      {"tls:// URLs alone: the system's CAs", [](Settings& s) { s.NatsUrls = "tls://a:4222, TLS://b:4222"; }, "", true},
      {"tls:// with every key",
       [](Settings& s) {
         s.NatsUrls = "tls://a:4222";
         s.TlsCaFile = "ca.pem";
         s.TlsCertFile = "node.pem";
         s.TlsKeyFile = "node.key";
         s.TlsServerName = "nats.internal";
         s.User = "relay";
         s.PasswordFile = "password";
       },
       "", true},
      {"a mix", [](Settings& s) { s.NatsUrls = "tls://a:4222, nats://b:4222"; },
       "cluster.nats_urls mixes tls:// URLs with nats://b:4222: the link is TLS to every server or to none", true},
      {"a TLS key with nats:// URLs", [](Settings& s) { s.TlsCaFile = "ca.pem"; },
       "cluster.tls_ca_file is set, but cluster.nats_urls names no tls:// URL", true},
      {"several TLS keys with nats:// URLs",
       [](Settings& s) {
         s.TlsCertFile = "node.pem";
         s.TlsKeyFile = "node.key";
       },
       "cluster.tls_cert_file, cluster.tls_key_file are set, but cluster.nats_urls names no tls:// URL", true},
      {"a certificate without its key",
       [](Settings& s) {
         s.NatsUrls = "tls://a:4222";
         s.TlsCertFile = "node.pem";
       },
       "cluster.tls_cert_file needs cluster.tls_key_file", true},
      {"a key without its certificate",
       [](Settings& s) {
         s.NatsUrls = "tls://a:4222";
         s.TlsKeyFile = "node.key";
       },
       "cluster.tls_key_file needs cluster.tls_cert_file", true},
      {"a user without a password file", [](Settings& s) { s.User = "relay"; }, "cluster.user needs cluster.password_file",
       false},
      {"a password file without a user", [](Settings& s) { s.PasswordFile = "password"; },
       "cluster.password_file needs cluster.user", false},
      {"a credentials file and a user",
       [](Settings& s) {
         s.CredentialsFile = "relay.creds";
         s.User = "relay";
         s.PasswordFile = "password";
       },
       "cluster.credentials_file and cluster.user are two ways", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Settings s;
    s.NatsUrls = "nats://a:4222, nats://b:4222";
    c.change(s);
    EXPECT_EQ(s.Tls(), c.tls);
    const auto err = cluster::Check(s);
    if (*c.named == '\0') {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.named), std::string::npos) << err.Text();
    }
  }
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
    // PrintToString quotes the value and escapes its tabs and newlines, so cases that differ only
    // in blanks can be told apart in a failure.
    SCOPED_TRACE(testing::PrintToString(std::string(c.value)));
    EXPECT_EQ(Settings::ParseUrls(c.value), c.urls);
    Settings s;
    s.NatsUrls = c.value;
    // Enabled() follows the parsed list, not the raw text: ",," is not blank, yet leaves
    // clustering off, and CheckUrls is what reports it.
    EXPECT_EQ(s.Enabled(), !c.urls.empty());
    const auto err = cluster::CheckUrls(c.value);
    EXPECT_EQ(bool(err), c.refused) << err.Text();
    if (c.refused) {
      EXPECT_NE(err.Text().find("cluster.nats_urls"), std::string::npos) << err.Text();
    }
  }
}

}  // namespace
