#include "serverCommunication/web.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "modules/cache/cache.h"
#include "routingWorld.h"
#include "serverCommunication/waitingCommands.h"

namespace {

using namespace routingTest;
using serverCommunication::HandleWebMessage;

// Receivers as seen from the frame: Sender is whichever page sent it, so Voice and Mobile are left
// for the opposite page.
enum class To { None, Sender, Voice, Mobile, Proxy, Lobby };

// A case with no expected frame uses To::None, which matches no connection, so all of them must
// stay silent.
struct WebCase {
  const char* name;
  bool fromVoice;
  bool otherPageConnected;
  int status, dest;
  To to;
  std::optional<std::string> expected;  // the exact frame; none when nothing is sent
};

// Listings and failure messages name the case rather than dump its bytes.
void PrintTo(const WebCase& c, std::ostream* os) { *os << c.name; }


class WebRouting : public ::testing::TestWithParam<WebCase> {};

// Each case runs both ways in: with the sender looked up by the router, and as the hub hands it
// over, with the other page's connection read along with the sender's record.
TEST_P(WebRouting, SendsTheExpectedFrame) {
  const WebCase& c = GetParam();
  for (const bool viaHub : {false, true}) {
    SCOPED_TRACE(viaHub ? "the sender found by the hub" : "the sender looked up by the router");
    World w(c.fromVoice || c.otherPageConnected, !c.fromVoice || c.otherPageConnected);
    auto sender = c.fromVoice ? w.voice : w.mobile;
    if (viaHub) {
      auto found = cache::Registries().FindSender(sender.get());
      ASSERT_TRUE(found);
      ASSERT_EQ(found->holder.page, c.fromVoice ? cache::Page::Voice : cache::Page::Mobile);
      EXPECT_EQ(found->otherPage != nullptr, c.otherPageConnected);
      HandleWebMessage(c.fromVoice, sender, found->holder.client->Uuid, found->otherPage, c.status, 9, c.dest, 777,
                       "hi");
    } else {
      HandleWebMessage(c.fromVoice, sender, uuid, c.status, 9, c.dest, 777, "hi");
    }

    std::map<To, std::shared_ptr<FakeConnection>> conns{
        {To::Sender, sender}, {To::Proxy, w.proxy}, {To::Lobby, w.lobby}};
    if (w.voice && w.voice != sender) conns[To::Voice] = w.voice;
    if (w.mobile && w.mobile != sender) conns[To::Mobile] = w.mobile;
    for (auto& [to, conn] : conns) {
      if (c.expected && to == c.to) {
        ASSERT_EQ(conn->written.size(), 1u) << c.name;
        EXPECT_EQ(conn->written[0], *c.expected) << c.name;
      } else {
        EXPECT_TRUE(conn->written.empty()) << c.name << ": unexpected frame to " << static_cast<int>(to);
      }
    }
    // Whatever the route, no command ID stays pending afterwards.
    EXPECT_TRUE(pending(*w.client, true).empty());
    EXPECT_TRUE(pending(*w.client, false).empty());
  }
}

// An absent page is reported to the sender by a notice under an ID of its own, 5456 for voice and
// 58299 for mobile, in place of the 9 that was sent. The backend's default answer starts with the
// asking page's letter, "m" or "v".
INSTANTIATE_TEST_SUITE_P(
    Table, WebRouting,
    ::testing::Values(
        WebCase{"mobile to voice is a notice", false, true, 11, 2, To::Voice, web(10, 9, 777, "hi")},
        WebCase{"mobile to absent voice", false, false, 11, 2, To::Sender, web(10, 5456, 777, "")},
        WebCase{"voice to mobile is a reply", true, true, 10, 3, To::Mobile, web(16, 9, 777, "hi")},
        WebCase{"voice to absent mobile", true, false, 11, 3, To::Sender, web(10, 58299, 777, "")},
        WebCase{"mobile to backend request", false, false, 11, 1, To::Sender, web(16, 9, 777, "mdefault")},
        WebCase{"mobile to backend notice gets nothing", false, false, 10, 1, To::None, std::nullopt},
        WebCase{"voice to backend request", true, false, 11, 1, To::Sender, web(16, 9, 777, "vdefault")},
        WebCase{"mobile to itself is unreachable", false, true, 11, 3, To::Sender, web(14, 9, 777, "")},
        WebCase{"mobile to 0 is unreachable", false, false, 10, 0, To::Sender, web(14, 9, 777, "")},
        WebCase{"mobile to 99 is unreachable", false, false, 11, 99, To::Sender, web(14, 9, 777, "")},
        WebCase{"voice to 99 is not handled", true, true, 11, 99, To::None, std::nullopt},
        WebCase{"voice to proxy", true, false, 11, 10, To::Proxy, game(11, 9, 10, 777, "hi")},
        WebCase{"mobile to lobby", false, false, 10, 11, To::Lobby, game(10, 9, 11, 777, "hi")}),
    [](const auto& info) {
      std::string n = info.param.name;
      // The cast matters because isalnum is undefined for negative char values.
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(WebRouting, DuplicateRequestIsBusyAndLeavesTheFirstPending) {
  World w(true, false);
  // A first request with ID 9 is planted as still open, so the next frame with that ID counts as
  // its duplicate.
  setPending(*w.client, true, {9});
  HandleWebMessage(true, w.voice, uuid, 11, 9, 3, 777, "hi");
  ASSERT_EQ(w.voice->written.size(), 1u);
  EXPECT_EQ(w.voice->written[0], web(12, 9, 777, ""));
  EXPECT_EQ(pending(*w.client, true), std::vector<std::int64_t>{9});
}

TEST(WebRouting, RequestFromUnattachedConnectionIsUnreachable) {
  World w(false, false);
  auto stranger = std::make_shared<FakeConnection>();
  HandleWebMessage(true, stranger, uuid, 11, 300, 3, 777, "hi");
  ASSERT_EQ(stranger->written.size(), 1u);
  // Nothing is attached for this uuid, so the answer can only go out on the connection that was
  // passed in.
  EXPECT_EQ(stranger->written[0], web(14, 44, 777, ""));
}

TEST(WebRouting, MissingGameServerDropsTheFrameAndClearsThePendingID) {
  World w(true, false);
  // Removed by its connection, not by its name "lobby-1".
  cache::Registries().UnregisterServer(w.lobby);
  HandleWebMessage(true, w.voice, uuid, 11, 9, 11, 777, "hi");
  EXPECT_TRUE(w.voice->written.empty());
  EXPECT_TRUE(w.lobby->written.empty());
  EXPECT_TRUE(pending(*w.client, true).empty());
}

TEST(WebRouting, FailedWriteStillClearsThePendingID) {
  World w(true, true);
  // The destination page exists but rejects the frame, so clearing the ID must not depend on a
  // successful write.
  w.mobile->failWrites = true;
  HandleWebMessage(true, w.voice, uuid, 11, 9, 3, 777, "hi");
  EXPECT_TRUE(pending(*w.client, true).empty());
}

// A page's frame that would fill more than its share of another peer's queue closes the page
// that sent it; the peer it was for keeps its connection and gets nothing.
struct OverShareCase {
  // refusing must be the peer that dest leads to, as 10 leads to the proxy; otherwise the flag is
  // set on a connection the frame does not reach.
  const char* name;
  bool fromVoice;
  int dest;
  To refusing;
};
// googletest finds this through argument-dependent lookup, so it must stay in the namespace of
// OverShareCase.
void PrintTo(const OverShareCase& c, std::ostream* os) { *os << c.name; }

class OverShare : public ::testing::TestWithParam<OverShareCase> {};

TEST_P(OverShare, ClosesTheSenderNotTheDestination) {
  const OverShareCase& c = GetParam();
  World w(true, true);
  // Both pages are connected, so no pointer in this map is null.
  const std::map<To, std::shared_ptr<FakeConnection>> conns{
      {To::Voice, w.voice}, {To::Mobile, w.mobile}, {To::Proxy, w.proxy}, {To::Lobby, w.lobby}};
  auto refusing = conns.at(c.refusing);
  // Set before the frame is sent, so that the first write to this peer is the one refused.
  refusing->refuseShared = true;
  auto sender = c.fromVoice ? w.voice : w.mobile;
  HandleWebMessage(c.fromVoice, sender, uuid, 11, 9, c.dest, 777, "hi");
  ASSERT_EQ(sender->policyCloses.size(), 1u) << c.name;
  // Only this word of the close reason is pinned; the rest of the text may change.
  EXPECT_NE(sender->policyCloses[0].find("half"), std::string::npos) << sender->policyCloses[0];
  EXPECT_TRUE(refusing->written.empty());
  EXPECT_TRUE(refusing->policyCloses.empty());
  EXPECT_EQ(refusing->closed, 0);
  // The close path has to clear the request too, just as a delivery does.
  EXPECT_TRUE(pending(*w.client, c.fromVoice).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, OverShare,
                         ::testing::Values(OverShareCase{"voice to proxy", true, 10, To::Proxy},
                                           OverShareCase{"mobile to lobby", false, 11, To::Lobby},
                                           OverShareCase{"voice to mobile", true, 3, To::Mobile},
                                           OverShareCase{"mobile to voice", false, 2, To::Voice}),
                         [](const auto& info) {
                           // Replacing blanks is enough while these names hold only letters and
                           // blanks; other punctuation would give an invalid test name.
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == ' ') ch = '_';
                           return n;
                         });

// Replies to the sender itself take its whole queue: a page that does not read its own answers
// is closed by its own bound, not refused as over a share.
TEST(OverShare, RepliesToTheSenderAreNotShared) {
  World w(true, false);
  // The flag is on the sender itself this time, and destination 1 makes the backend answer it.
  w.voice->refuseShared = true;
  HandleWebMessage(true, w.voice, uuid, 11, 9, 1, 4321, "");
  ASSERT_EQ(w.voice->written.size(), 1u);
  EXPECT_TRUE(w.voice->policyCloses.empty());
}

/// One sample of the router's refusals, as the metrics page shows it.
double refusedSample(const char* page, const char* outcome) {
  std::string out;
  serverCommunication::WriteMetrics(out);
  // The key runs up to the blank after the labels, so the number starts right behind it and stod
  // stops where the number ends.
  const std::string key = std::string("relay_waiting_commands_refused_total{page=\"") + page + "\",outcome=\"" +
                          outcome + "\"} ";
  const auto at = out.find(key);
  // A missing sample gives -1. The "before + 1" check then fails even if the sample appears later
  // as 1, so it must be present, at 0, before the first refusal.
  return at == std::string::npos ? -1 : std::stod(out.substr(at + key.size()));
}

// A refused request is answered as busy, while a refused notice or reply is dropped in silence;
// outcome is the metric label that must count it.
struct FifthCase {
  const char* name;
  int status, cmdNumber;
  std::optional<std::string> expected;  // what the page gets back; none when the frame is dropped
  const char* outcome;
};
void PrintTo(const FifthCase& c, std::ostream* os) { *os << c.name; }

class FifthWaitingCommand : public ::testing::TestWithParam<FifthCase> {};

// The page already runs four waiting commands, of both kinds and both statuses (the tests' I/O
// context never runs, so their tasks stay started and unfinished). The fifth starts no task.
TEST_P(FifthWaitingCommand, IsRefusedWithoutATaskWhileAnotherPageStillStartsOne) {
  const FifthCase& c = GetParam();
  World w(true, false);
  // The count covers the whole process, and tasks started by earlier tests never finish here, so
  // only differences from this value mean anything.
  const std::size_t before = serverCommunication::WaitingCommands();
  // IDs 1 and 3 are requests and stay pending while their tasks wait; 2 and 4 are notices and
  // leave no ID.
  HandleWebMessage(true, w.voice, uuid, 11, 1, 1, 28450, "");
  HandleWebMessage(true, w.voice, uuid, 10, 2, 1, 28450, "");
  HandleWebMessage(true, w.voice, uuid, 11, 3, 1, 36006, "");
  HandleWebMessage(true, w.voice, uuid, 10, 4, 1, 36006, "");
  ASSERT_EQ(serverCommunication::WaitingCommands(), before + 4);
  ASSERT_TRUE(w.voice->written.empty());
  // Read after the four accepted commands, so that the difference below belongs to the fifth
  // alone.
  const double refusedBefore = refusedSample("voice", c.outcome);

  HandleWebMessage(true, w.voice, uuid, c.status, 9, 1, c.cmdNumber, "");
  EXPECT_EQ(serverCommunication::WaitingCommands(), before + 4);
  if (c.expected) {
    ASSERT_EQ(w.voice->written.size(), 1u);
    EXPECT_EQ(w.voice->written[0], *c.expected);
  } else {
    EXPECT_TRUE(w.voice->written.empty());
  }
  // The extra parentheses keep the comma in the braces from splitting the macro's arguments.
  EXPECT_EQ(pending(*w.client, true), (std::vector<std::int64_t>{1, 3})) << "the refused ID is not left pending";
  EXPECT_EQ(refusedSample("voice", c.outcome), refusedBefore + 1);

  // A page that does not wait on four commands is not held up by one that does.
  auto otherVoice = std::make_shared<FakeConnection>();
  // A second player, since the bound is counted for one page and not for all pages together.
  const std::string otherUuid = "fedcba9876543210fedcba9876543210";
  cache::Registries().Attach(otherUuid, otherVoice, cache::Page::Voice);
  HandleWebMessage(true, otherVoice, otherUuid, c.status, 9, 1, c.cmdNumber, "");
  // Four tasks of the first page and one of the second; the refused command adds none.
  EXPECT_EQ(serverCommunication::WaitingCommands(), before + 5);
  EXPECT_TRUE(otherVoice->written.empty());
}

// Both command numbers, 28450 and 36006, count against the same bound, and the busy answer repeats
// the number that was refused.
INSTANTIATE_TEST_SUITE_P(
    Table, FifthWaitingCommand,
    ::testing::Values(FifthCase{"hello request is busy", 11, 28450, web(12, 9, 28450, ""), "busy"},
                      FifthCase{"code request is busy", 11, 36006, web(12, 9, 36006, ""), "busy"},
                      FifthCase{"hello notice is dropped", 10, 28450, std::nullopt, "dropped"},
                      FifthCase{"code notice is dropped", 10, 36006, std::nullopt, "dropped"},
                      FifthCase{"code reply is dropped", 16, 36006, std::nullopt, "dropped"}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// A duplicate of a pending request is busy as ever, and gives back the slot it would have used.
TEST(WebRouting, DuplicateWaitingRequestIsBusyAndTakesNoSlot) {
  World w(true, false);
  const std::size_t before = serverCommunication::WaitingCommands();
  // This first request takes one slot and stays pending, which makes the next four its duplicates.
  HandleWebMessage(true, w.voice, uuid, 11, 7, 1, 28450, "");
  for (int i = 0; i < 4; ++i) HandleWebMessage(true, w.voice, uuid, 11, 7, 1, 28450, "");
  // Each duplicate is answered with status 12 under the same ID, so the four frames are equal.
  EXPECT_EQ(w.voice->written, std::vector<std::string>(4, web(12, 7, 28450, "")));
  EXPECT_EQ(pending(*w.client, true), std::vector<std::int64_t>{7});
  // Three slots are left, whatever the duplicates did.
  for (int id = 20; id < 23; ++id) HandleWebMessage(true, w.voice, uuid, 11, id, 1, 28450, "");
  // One slot for ID 7 and three for 20 to 22. If a duplicate had kept a slot, one of these would
  // have been refused.
  EXPECT_EQ(serverCommunication::WaitingCommands(), before + 4);
  // Still the four answers from before: a refused request would have added a fifth.
  EXPECT_EQ(w.voice->written.size(), 4u);
}

}  // namespace
