#include "modules/mongo/mongo.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "modules/mongo/client.h"
#include "modules/mongo/storeMetrics.h"
#include "modules/util/util.h"
#include "platform/executors/executors.h"
#include "runToEnd.h"
#include "SharedStore.h"

namespace mongo {
// Names the page in test output instead of its bytes.
void PrintTo(Page page, std::ostream* os) { *os << (page == Page::Voice ? "voice" : "mobile"); }
}  // namespace mongo

namespace {

using mongo::Page;
using util::DigestSecret;

/// The shared store with an empty players collection.
class PlayerStore : public testing::Test {
 protected:
  void SetUp() override { db().Clear(); }
  static const Seeder& db() { return *Shared().seeder; }

  static errors::Result<mongo::Fields> findByCode(Page page, const std::string& code) {
    return RunToEnd(mongo::FindPlayerByWebCode(page, code));
  }
  static errors::Result<structs::WebClientDb> findByToken(const std::string& token) {
    return RunToEnd(mongo::FindPlayerBySessionToken(token));
  }
  static void expectNoDocument(const errors::Error& err) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.GetKind(), errors::Kind::NoDocument) << err.Text();
    EXPECT_EQ(err.Text(), mongo::noDocumentText);
  }
};

/// Holds every thread of the store's command lane, each with a driver connection of its own, and
/// fills the lane's queue; destroying it releases them and waits until every piece has ended.
class CommandFlood {
 public:
  CommandFlood() : guard_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    // First the pieces that hold the lane's threads, then (once they hold them) those that fill its
    // queue: posted together, a slow machine may queue the whole bound before a thread has taken
    // one, and the lane then rightly refuses the last few.
    const int threads = static_cast<int>(executors::commandThreads);
    start(executors::commandThreads);
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return holding_ == threads; });
    EXPECT_EQ(holding_, threads);
    lock.unlock();
    start(executors::commandQueueBound);
    // The pieces are queued as the flood's own thread starts them.
    const auto& lane = executors::Blocking(executors::Lane::Command);
    for (int i = 0; i < 2000 && lane.Queued() < executors::commandQueueBound; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(lane.Queued(), executors::commandQueueBound);
  }
  ~CommandFlood() {
    Release();
    guard_.reset();
    thread_.join();
  }

 private:
  /// Pieces that each take a driver connection and hold it until released.
  void start(std::size_t pieces) {
    for (std::size_t i = 0; i < pieces; ++i) {
      std::function<void()> hold = [this] {
        auto connection = mongo::MongoClient->Pop();
        std::unique_lock lock(mu_);
        ++holding_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
      };
      boost::asio::co_spawn(
          io_, executors::RunBlockingFor(executors::Lane::Command, std::move(hold), std::chrono::seconds(30)),
          boost::asio::detached);
    }
  }

  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  int holding_ = 0;
  bool released_ = false;
};

/// The store's count of SetMobileWebCode time-outs, as the metrics page shows it.
std::string setMobileWebCodeTimeouts() {
  std::string out;
  mongo::WriteMetrics(out);
  const std::string key = R"(relay_store_operations_total{op="set_mobile_web_code",outcome="timeout"} )";
  const auto at = out.find(key);
  if (at == std::string::npos) return "<missing>";
  return out.substr(at + key.size(), out.find('\n', at) - at - key.size());
}

const char* pageName(Page page) { return page == Page::Voice ? "voice" : "mobile"; }

TEST_F(PlayerStore, FindPlayerByWebCodeMatchesTheCodeOfItsPage) {
  db().Insert({{"uuid", "uA"}, {"voiceWebCode", "code-1"}, {"mobileWebCode", DigestSecret("code-2")}});
  db().Insert({{"uuid", "uB"}, {"voiceWebCode", "code-2"}, {"mobileWebCode", "code-3"}});
  const auto before = db().All();

  struct Case {
    Page page;
    std::string code;
    std::string uuid;  // "" for no document
  };
  const Case cases[] = {
      {Page::Voice, "code-1", "uA"},
      {Page::Voice, "code-2", "uB"},   // the voice code only, not uA's mobile code
      {Page::Mobile, "code-2", "uA"},  // the mobile code is matched by its digest
      {Page::Mobile, "code-3", ""},    // a mobile code stored in clear is not one of ours
      {Page::Mobile, DigestSecret("code-2"), ""},
      {Page::Voice, DigestSecret("code-1"), ""},  // the voice code is matched as written
      {Page::Mobile, "code-1", ""},
      {Page::Voice, "CODE-1", ""},
      {Page::Voice, "code-", ""},
      {Page::Voice, "nobody's", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << pageName(c.page) << " code " << c.code);
    const auto [fields, err] = findByCode(c.page, c.code);
    if (c.uuid.empty()) {
      expectNoDocument(err);
      EXPECT_EQ(fields.Uuid, "");
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(fields.Uuid, c.uuid);
    }
  }
  EXPECT_EQ(db().All(), before);
}

class StartWebSession : public PlayerStore, public testing::WithParamInterface<Page> {};

TEST_P(StartWebSession, StoresTheTokenDigestAndRemovesTheCodeOfOnePageOnly) {
  const Page page = GetParam();
  const bool voice = page == Page::Voice;
  const Doc player = {{"uuid", "uA"},
                      {"voiceWebCode", "voice-code"},
                      {"mobileWebCode", DigestSecret("mobile-code")},
                      {"voiceSessionToken", DigestSecret("old-voice")},
                      {"mobileSessionToken", DigestSecret("old-mobile")},
                      {"name", "kept"}};
  const Doc other = {{"uuid", "uB"}, {"voiceWebCode", "b-code"}, {"voiceSessionToken", DigestSecret("b-token")}};
  db().Insert(player);
  db().Insert(other);

  ASSERT_FALSE(RunToEnd(mongo::StartWebSession(page, "uA", "new-token")));

  Doc expected = player;
  expected.erase(voice ? "voiceWebCode" : "mobileWebCode");
  expected[voice ? "voiceSessionToken" : "mobileSessionToken"] = DigestSecret("new-token");
  EXPECT_EQ(db().Find("uuid", "uA"), expected);
  EXPECT_EQ(db().Find("uuid", "uB"), other);

  // The code was one-time; the new token admits, the replaced one does not, the other page's still does.
  expectNoDocument(findByCode(page, voice ? "voice-code" : "mobile-code").second);
  const auto [record, err] = findByToken("new-token");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(record.Uuid, "uA");
  EXPECT_EQ(record.VoiceSessionToken, expected["voiceSessionToken"]);
  EXPECT_EQ(record.MobileSessionToken, expected["mobileSessionToken"]);
  expectNoDocument(findByToken(voice ? "old-voice" : "old-mobile").second);
  EXPECT_FALSE(findByToken(voice ? "old-mobile" : "old-voice").second);
}

INSTANTIATE_TEST_SUITE_P(Pages, StartWebSession, testing::Values(Page::Voice, Page::Mobile),
                         [](const auto& info) { return std::string(pageName(info.param)); });

TEST_F(PlayerStore, SetMobileWebCodeStoresItsDigest) {
  db().Insert({{"uuid", "uA"}, {"voiceWebCode", "v"}, {"mobileWebCode", DigestSecret("old")}});
  db().Insert({{"uuid", "uB"}});

  ASSERT_FALSE(RunToEnd(mongo::SetMobileWebCode("uA", "fresh")));
  ASSERT_FALSE(RunToEnd(mongo::SetMobileWebCode("uB", "first")));

  EXPECT_EQ(db().Find("uuid", "uA"), (Doc{{"uuid", "uA"}, {"voiceWebCode", "v"}, {"mobileWebCode", DigestSecret("fresh")}}));
  EXPECT_EQ(db().Find("uuid", "uB"), (Doc{{"uuid", "uB"}, {"mobileWebCode", DigestSecret("first")}}));
  EXPECT_EQ(findByCode(Page::Mobile, "fresh").first.Uuid, "uA");
  EXPECT_EQ(findByCode(Page::Mobile, "first").first.Uuid, "uB");
  expectNoDocument(findByCode(Page::Mobile, "old").second);
}

TEST_F(PlayerStore, FindPlayerBySessionTokenMatchesEitherToken) {
  db().Insert({{"uuid", "uA"}, {"voiceSessionToken", DigestSecret("tv")}, {"mobileSessionToken", DigestSecret("tm")}});
  db().Insert({{"uuid", "uB"}, {"voiceSessionToken", DigestSecret("tb")}});
  db().Insert({{"uuid", "uC"}, {"mobileSessionToken", DigestSecret("tc")}});

  struct Case {
    std::string token;
    structs::WebClientDb want;  // Uuid "" for no document
  };
  const Case cases[] = {
      {"tv", {"uA", DigestSecret("tv"), DigestSecret("tm")}},
      {"tm", {"uA", DigestSecret("tv"), DigestSecret("tm")}},
      {"tb", {"uB", DigestSecret("tb"), ""}},
      {"tc", {"uC", "", DigestSecret("tc")}},
      {DigestSecret("tv"), {}},
      {"TV", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("token " + c.token);
    const auto [record, err] = findByToken(c.token);
    if (c.want.Uuid.empty()) {
      expectNoDocument(err);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(record.Uuid, c.want.Uuid);
    EXPECT_EQ(record.VoiceSessionToken, c.want.VoiceSessionToken);
    EXPECT_EQ(record.MobileSessionToken, c.want.MobileSessionToken);
  }
}

TEST_F(PlayerStore, RecordFieldsReadKeysIgnoringLetterCase) {
  struct Case {
    std::string json;  // each document holds voiceWebCode "k"
    std::string uuid;
  };
  const Case cases[] = {
      {R"({"uuid": "u1", "voiceWebCode": "k"})", "u1"},
      {R"({"UUID": "u2", "voiceWebCode": "k"})", "u2"},
      {R"({"Uuid": "u3", "voiceWebCode": "k"})", "u3"},
      {R"({"uUiD": "u4", "voiceWebCode": "k"})", "u4"},
      {R"({"voiceWebCode": "k"})", ""},                // missing key
      {R"({"uuid_": "u6", "voiceWebCode": "k"})", ""},  // another key
      {R"({"uuid": 42, "voiceWebCode": "k"})", ""},     // not a string
      {R"({"uuid": {"id": "u8"}, "voiceWebCode": "k"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    db().Clear();
    db().InsertJson(c.json);
    const auto [fields, err] = findByCode(Page::Voice, "k");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(fields.Uuid, c.uuid);
  }

  db().Clear();
  db().Insert({{"UUID", "u5"}, {"mobileSessionToken", DigestSecret("t5")}, {"VoiceSessionToken", DigestSecret("v5")}});
  db().Insert({{"uuid", "u6"}, {"voiceSessionToken", DigestSecret("t6")}, {"MOBILESESSIONTOKEN", DigestSecret("m6")}});
  const auto [five, err5] = findByToken("t5");
  ASSERT_FALSE(err5) << err5.Text();
  EXPECT_EQ(five.Uuid, "u5");
  EXPECT_EQ(five.VoiceSessionToken, DigestSecret("v5"));
  EXPECT_EQ(five.MobileSessionToken, DigestSecret("t5"));
  const auto [six, err6] = findByToken("t6");
  ASSERT_FALSE(err6) << err6.Text();
  EXPECT_EQ(six.Uuid, "u6");
  EXPECT_EQ(six.MobileSessionToken, DigestSecret("m6"));
  // The filter itself compares exact key names, as the server does.
  expectNoDocument(findByToken("v5").second);
}

TEST_F(PlayerStore, UpdatesThatMatchNothingSucceedAndChangeNothing) {
  db().Insert({{"uuid", "uA"}, {"voiceWebCode", "v"}, {"mobileWebCode", DigestSecret("m")}});
  const auto before = db().All();

  for (const std::string uuid : {"ghost", "UA", "uA ", ""}) {
    SCOPED_TRACE("uuid \"" + uuid + "\"");
    EXPECT_FALSE(RunToEnd(mongo::StartWebSession(Page::Voice, uuid, "t")));
    EXPECT_FALSE(RunToEnd(mongo::StartWebSession(Page::Mobile, uuid, "t")));
    EXPECT_FALSE(RunToEnd(mongo::SetMobileWebCode(uuid, "c")));
  }
  EXPECT_EQ(db().All(), before);
}

TEST_F(PlayerStore, ValuesThatLookLikeOperatorsMatchOnlyLiterally) {
  const std::string opUuid = R"({"$gt": ""})";
  db().Insert({{"uuid", "u1"}, {"voiceWebCode", "{$ne: 1}"}});
  db().Insert({{"uuid", "u2"}, {"voiceWebCode", "plain"}});
  db().Insert({{"uuid", opUuid}, {"voiceWebCode", "x"}});

  struct Case {
    std::string code, uuid;
  };
  const Case cases[] = {
      {"{$ne: 1}", "u1"},
      {R"({"$ne": "nothing"})", ""},
      {R"({"$exists": true})", ""},
      {R"({"$regex": ".*"})", ""},
      {".*", ""},
      {"$where", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto [fields, err] = findByCode(Page::Voice, c.code);
    if (c.uuid.empty()) {
      expectNoDocument(err);
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(fields.Uuid, c.uuid);
    }
  }
  expectNoDocument(findByToken(R"({"$ne": null})").second);

  const auto before = db().All();
  EXPECT_FALSE(RunToEnd(mongo::StartWebSession(Page::Voice, R"({"$ne": ""})", "t")));
  EXPECT_FALSE(RunToEnd(mongo::SetMobileWebCode(R"({"$exists": true})", "c")));
  EXPECT_EQ(db().All(), before);

  // The one document whose uuid is that text, and only it.
  ASSERT_FALSE(RunToEnd(mongo::SetMobileWebCode(opUuid, "c")));
  EXPECT_EQ(db().Find("uuid", opUuid).at("mobileWebCode"), DigestSecret("c"));
  EXPECT_EQ(db().Find("uuid", "u1").count("mobileWebCode"), 0u);
  EXPECT_EQ(db().Find("uuid", "u2").count("mobileWebCode"), 0u);
}

// More operations at once than the pool has connections: the extra ones wait for a free
// connection on the blocking pool instead of failing or stalling the I/O thread. While the test
// holds every driver connection, no operation can end, so the login and admission lanes' queues
// shrinking to exactly what their threads cannot take shows that every thread holds an operation
// at once: run one at a time, they would leave all but one queued.
TEST_F(PlayerStore, ConcurrentOperationsShareThePool) {
  db().Insert({{"uuid", "uA"}, {"voiceWebCode", "v"}, {"voiceSessionToken", DigestSecret("t")}});
  constexpr int operations = 40;
  constexpr std::size_t driverConnections = 20;  // maxPoolSize in the store's URI
  static_assert(operations / 2 > executors::admissionThreads && operations / 2 > executors::loginThreads);
  const auto& logins = executors::Blocking(executors::Lane::Login);        // the web-code look-ups
  const auto& admissions = executors::Blocking(executors::Lane::Admission);  // the cookie look-ups
  ASSERT_EQ(logins.Queued() + admissions.Queued(), 0u);

  std::vector<mongo::PooledClient> held;
  for (std::size_t i = 0; i < driverConnections; ++i) held.push_back(mongo::MongoClient->Pop());

  boost::asio::io_context io;
  std::atomic<int> found = 0, ended = 0;
  for (int i = 0; i < operations; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          if (i % 2 == 0) {
            auto [fields, err] = co_await mongo::FindPlayerByWebCode(Page::Voice, "v");
            if (!err && fields.Uuid == "uA") ++found;
          } else {
            auto [record, err] = co_await mongo::FindPlayerBySessionToken("t");
            if (!err && record.Uuid == "uA") ++found;
          }
          ++ended;
        },
        boost::asio::detached);
  }
  std::thread runner([&] { io.run(); });
  const std::size_t waiting = operations - executors::admissionThreads - executors::loginThreads;
  const auto queued = [&] { return logins.Queued() + admissions.Queued(); };
  for (int i = 0; i < 2000 && queued() != waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::size_t queuedWhileHeld = queued();
  const int endedWhileHeld = ended.load();
  held.clear();
  runner.join();

  EXPECT_EQ(queuedWhileHeld, waiting) << "operations did not run on all of the lanes' threads at once";
  EXPECT_EQ(endedWhileHeld, 0) << "an operation ended without a driver connection";
  EXPECT_EQ(found.load(), operations);
}

// A flood of page commands: every thread of the command lane holds a driver connection and the
// lane's queue is full. Logins, admissions and the ping still get a thread and a connection at
// once, and a further command is refused at once with an error the caller handles as a time-out.
TEST_F(PlayerStore, CommandsThatFillTheirLaneLeaveLoginsTheirThreadsAndConnections) {
  db().Insert({{"uuid", "uA"}, {"voiceWebCode", "v"}, {"voiceSessionToken", DigestSecret("t")}});
  const std::string timeoutsBefore = setMobileWebCodeTimeouts();

  auto flood = std::make_unique<CommandFlood>();
  const auto started = std::chrono::steady_clock::now();
  const errors::Error refused = RunToEnd(mongo::SetMobileWebCode("uA", "flooded"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.GetKind(), errors::Kind::Refused);
  EXPECT_EQ(refused.Text(), mongo::refusedText);
  EXPECT_NE(setMobileWebCodeTimeouts(), timeoutsBefore) << "a refusal is counted as a time-out";

  const auto loginStarted = std::chrono::steady_clock::now();
  const auto [fields, findErr] = findByCode(Page::Voice, "v");
  EXPECT_FALSE(findErr) << findErr.Text();
  EXPECT_EQ(fields.Uuid, "uA");
  EXPECT_FALSE(RunToEnd(mongo::StartWebSession(Page::Mobile, "uA", "m")));
  const auto [record, tokenErr] = findByToken("t");
  EXPECT_FALSE(tokenErr) << tokenErr.Text();
  EXPECT_EQ(record.Uuid, "uA");
  EXPECT_FALSE(RunToEnd(mongo::Ping(std::chrono::seconds(1))));
  EXPECT_LT(std::chrono::steady_clock::now() - loginStarted, std::chrono::seconds(5));

  flood.reset();  // released, and every piece of it has ended
  EXPECT_FALSE(RunToEnd(mongo::SetMobileWebCode("uA", "later")));
  EXPECT_EQ(db().Find("uuid", "uA").at("mobileWebCode"), DigestSecret("later"));
}

}  // namespace
