/*
 * Pins down the exact text of the NATS subjects and of the tokens that names turn into inside
 * them. The token tests encode arbitrary byte strings, decode them again and refuse spellings the
 * encoder does not write. Node names and prefixes go into subjects unencoded, so they are checked
 * against their own character and length rules instead. The last tests build subjects from a
 * prefix and a node name and parse inbox subjects back into a kind and a number, with a round trip
 * to tie both directions together.
 */
#include "modules/cluster/subjects.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using cluster::InboxItem;
using cluster::InboxKind;

// Takes integers because a NUL in a plain literal would end the string early, and because values
// above 0x7F need an explicit cast to char.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Names the local registries tell apart byte for byte must stay apart as subjects, and each
// token must be one NATS token: no '.', '*', '>', blank or control byte in it.
TEST(Token, EveryNameIsOneExactTokenOfItsOwn) {
  // The names sit close together on purpose: one NUL and two, two letter cases, a trailing blank,
  // the same two bytes swapped. "x" and "x00" look like tokens themselves, yet must encode to
  // "x78" and "x783030", apart from the "x" of the empty name and the "x00" of a single NUL.
  const std::string names[] = {
      "",         std::string(1, '\0'), std::string(2, '\0'), "a.b",   "a*",   ">",    "*",   " ", "\t",
      "proxy-1",  "Proxy-1",            "proxy-1 ",            "x",     "x00",  bytes({0xFF, 0x00}),
      bytes({0x00, 0xFF}),  std::string(32, 'u'),  "lobby-1\n",
  };
  std::set<std::string> seen;
  for (const auto& name : names) {
    SCOPED_TRACE(testing::Message() << "name of " << name.size() << " bytes: " << testing::PrintToString(name));
    const std::string token = cluster::Token(name);
    // A leading 'x' and two hex digits for each byte: "a.b" becomes "x612e62", 7 characters for 3
    // bytes.
    EXPECT_EQ(token.size(), 1 + 2 * name.size());
    EXPECT_EQ(token.find_first_not_of("x0123456789abcdef"), std::string::npos) << token;
    EXPECT_TRUE(seen.insert(token).second) << "two names share " << token;
    EXPECT_EQ(cluster::Untoken(token), name);
  }
  // The leading 'x' keeps the empty name from giving an empty token, which a NATS subject cannot
  // hold.
  EXPECT_EQ(cluster::Token(""), "x");
  EXPECT_EQ(cluster::Token(bytes({0x00, 0x2E, 0xFF})), "x002eff");
}

TEST(Token, UntokenRefusesWhatTokenNeverWrites) {
  // "x0" is half a byte, "x0g" has a digit that is not hex, and "00" lacks the lead. Upper case is
  // refused in "X00" and "x0A", since accepting it would give one name several tokens.
  for (const char* bad : {"", "y00", "x0", "x0g", "x0A", "X00", "x 0", "00"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(cluster::Untoken(bad), std::nullopt);
  }
}

TEST(NodeNames, OnlyBareTokenSafeNamesPass) {
  // A node name becomes one token as it stands, so separators, wildcards and blanks are out, and
  // so are bytes beyond ASCII. 64 bytes is the longest that passes. The name with a NUL is given
  // its length, or it would shrink to the valid "a".
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"relay-1", true},   {"A_b-9", true},      {std::string(64, 'n'), true}, {"", false},
      {"a.b", false},      {"a*", false},        {"a>", false},                {"a b", false},
      {std::string(65, 'n'), false}, {std::string("a\0b", 3), false}, {"ré", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(cluster::ValidNodeName(c.name), c.valid);
  }
}

TEST(NodeNames, MadeFromHostNamesAreValidAndKeepTheSuffix) {
  // Characters a node name may not hold turn into '-', in the suffix too. The host is cut, never
  // the suffix: 59 of the 80 letters, the dash and "abcd" make exactly 64. An empty host becomes
  // "node", and an empty suffix adds no dash.
  const struct {
    std::string host, suffix, expected;
  } cases[] = {
      {"relay-3.example.com", "k2f9", "relay-3-example-com-k2f9"},
      {"", "k2f9", "node-k2f9"},
      {"host", "", "host"},
      {std::string(80, 'h'), "abcd", std::string(59, 'h') + "-abcd"},
      {"a b*c>d", "s.1", "a-b-c-d-s-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.suffix);
    const std::string name = cluster::NodeName(c.host, c.suffix);
    EXPECT_EQ(name, c.expected);
    EXPECT_TRUE(cluster::ValidNodeName(name));
  }
}

TEST(Prefixes, DotSeparatedWordsOnly) {
  // Unlike a node name, a prefix may span several tokens, but a dot at either end or two in a row
  // would leave an empty one.
  const struct {
    const char* prefix;
    bool valid;
  } cases[] = {{"relay", true}, {"prod.relay", true}, {"a-b_c", true}, {"", false}, {".relay", false},
               {"relay.", false}, {"a..b", false},    {"re*", false},  {"re>", false}, {"re lay", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(cluster::ValidPrefix(c.prefix), c.valid);
  }
}

TEST(Subjects, BuildersPutEachPieceInItsPlace) {
  const cluster::Subjects s("relay", "node-a");
  const std::string uuid = bytes({0x00, 'u', '.'});
  EXPECT_EQ(s.Page(uuid, cluster::PageSide::Voice), "relay.p.x00752e.v");
  EXPECT_EQ(s.Page(uuid, cluster::PageSide::Mobile), "relay.p.x00752e.m");
  EXPECT_EQ(s.Server("proxy-1"), "relay.s.x70726f78792d31");
  EXPECT_EQ(s.Server(""), "relay.s.x");
  // '>' matches one or more trailing tokens, so this one pattern covers the bounce, barrier and
  // answer subjects of the node.
  EXPECT_EQ(s.Inbox(), "relay.r.node-a.>");
  EXPECT_EQ(s.Bounce(7), "relay.r.node-a.b.7");
  EXPECT_EQ(s.Barrier(0), "relay.r.node-a.k.0");
  EXPECT_EQ(s.Answer(18446744073709551615u), "relay.r.node-a.a.18446744073709551615");
  EXPECT_EQ(s.InboxSubject("node-b", InboxKind::Answer, 3), "relay.r.node-b.a.3");
  EXPECT_EQ(s.Heartbeat("node-b"), "relay.n.node-b.hb");
  EXPECT_EQ(s.Bye("node-a"), "relay.n.node-a.bye");
  EXPECT_EQ(s.Dead("node-c"), "relay.n.node-c.dead");
  // '*' stands for exactly one token: the heartbeats of all nodes match, their bye and dead
  // subjects do not.
  EXPECT_EQ(s.AllHeartbeats(), "relay.n.*.hb");
  EXPECT_EQ(cluster::Subjects("prod.relay", "n").Server("a"), "prod.relay.s.x61");
}

TEST(Subjects, ParseInboxTakesOnlyThisNodesInboxSubjects) {
  const cluster::Subjects s("relay", "node-a");
  // Each number has a single accepted spelling, so a leading zero, a sign or a trailing blank is
  // refused. "node-ab" shows that the node name must match as a whole token and not as a prefix,
  // and 2^64 must be refused instead of wrapping round to 0.
  const struct {
    std::string subject;
    std::optional<InboxItem> item;
  } cases[] = {
      {"relay.r.node-a.b.7", InboxItem{InboxKind::Bounce, 7}},
      {"relay.r.node-a.k.0", InboxItem{InboxKind::Barrier, 0}},
      {"relay.r.node-a.a.18446744073709551615", InboxItem{InboxKind::Answer, 18446744073709551615u}},
      {"relay.r.node-a.a.18446744073709551616", std::nullopt},  // past 64 bits
      {"relay.r.node-b.b.7", std::nullopt},                     // another node's
      {"relay.r.node-ab.b.7", std::nullopt},
      {"relay.r.node-a.x.7", std::nullopt},
      {"relay.r.node-a.b.", std::nullopt},
      {"relay.r.node-a.b", std::nullopt},
      {"relay.r.node-a.b.07", std::nullopt},
      {"relay.r.node-a.b.+7", std::nullopt},
      {"relay.r.node-a.b.-7", std::nullopt},
      {"relay.r.node-a.b.7.8", std::nullopt},
      {"relay.r.node-a.b.7 ", std::nullopt},
      {"relay.r.node-a.bb.7", std::nullopt},
      {"other.r.node-a.b.7", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(s.ParseInbox(c.subject), c.item);
  }
  for (auto kind : {InboxKind::Bounce, InboxKind::Barrier, InboxKind::Answer})
    EXPECT_EQ(s.ParseInbox(s.InboxSubject("node-a", kind, 42)), (InboxItem{kind, 42}));
}

}  // namespace
