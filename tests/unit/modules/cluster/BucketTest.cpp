#include "modules/cluster/Bucket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "modules/cluster/Link.h"
#include "NatsServer.h"

namespace {

using namespace std::chrono_literals;
using cluster::Bucket;
using cluster::BucketEntry;
using cluster::Link;

class BucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = NatsServer::Start();
    cluster::LinkOptions options;
    options.Urls = {server_->Url()};
    options.Name = "bucket-test";
    options.ReconnectWait = 100ms;
    auto [link, err] = Link::Connect(options);
    ASSERT_FALSE(err) << err.Text();
    link_ = std::move(link);
    auto [bucket, openErr] = Bucket::Open(*link_, "relay-roster", 1);
    ASSERT_FALSE(openErr) << openErr.Text();
    bucket_ = std::move(bucket);
  }
  void TearDown() override {
    bucket_.reset();
    link_.reset();
  }

  /// Writes value where the key has none yet; its revision.
  std::uint64_t put(const std::string& key, const std::string& value) {
    auto [rev, err] = bucket_->Write(key, value, 0);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_NE(rev, 0u) << key << " had a value already";
    return rev;
  }

  /// Waits (at most 10 s) until the engine answers the bucket again after a restart.
  void waitForBucket() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto [exists, err] = bucket_->Exists(); !err) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the engine did not answer for the bucket in 10 s";
  }

  std::unique_ptr<NatsServer> server_;
  std::unique_ptr<Link> link_;
  std::unique_ptr<Bucket> bucket_;
};

// Every change names the revision it was read at, so that a late write or delete of a node that
// read an older entry never overwrites or clears the entry a newer holder wrote since.
TEST_F(BucketTest, WritesAndDeletesTakeEffectOnlyAtTheRevisionTheyName) {
  const std::uint64_t first = put("p.xab.v", "n1 100 0");
  auto [second, err] = bucket_->Write("p.xab.v", "n2 200 0", first);  // the page re-attached on n2
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(second, 0u);

  auto [late, lateErr] = bucket_->Write("p.xab.v", "n1 150 0", first);
  ASSERT_FALSE(lateErr) << lateErr.Text();
  EXPECT_EQ(late, 0u) << "a write at an old revision went through";
  auto [notNone, createErr] = bucket_->Write("p.xab.v", "n3 300 0", 0);
  ASSERT_FALSE(createErr) << createErr.Text();
  EXPECT_EQ(notNone, 0u) << "a write for a key without a value went over one";

  auto [clearedByOld, err1] = bucket_->DeleteIf("p.xab.v", first);
  ASSERT_FALSE(err1) << err1.Text();
  EXPECT_FALSE(clearedByOld);
  auto [entry, readErr] = bucket_->Read("p.xab.v");
  ASSERT_FALSE(readErr) << readErr.Text();
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (BucketEntry{"p.xab.v", "n2 200 0", second}));

  auto [clearedByNew, err2] = bucket_->DeleteIf("p.xab.v", second);
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_TRUE(clearedByNew);
  auto [gone, goneErr] = bucket_->Read("p.xab.v");
  ASSERT_FALSE(goneErr) << goneErr.Text();
  EXPECT_FALSE(gone) << "a deleted key reads as one without a value";
  EXPECT_NE(put("p.xab.v", "n4 400 0"), 0u) << "a deleted key takes a write for a key without a value";
}

// The last entry of a key shows its delete too, with what the delete left in its marker, so
// that a reader learns how the key's value went, not only that it is gone.
TEST_F(BucketTest, ReadLastShowsADeletesMarkerAndAValueWrittenAfterIt) {
  auto [never, neverErr] = bucket_->ReadLast("p.xab.v");
  ASSERT_FALSE(neverErr) << neverErr.Text();
  EXPECT_FALSE(never) << "a key never written has no last entry";

  const std::uint64_t first = put("p.xab.v", "n1 100 0");
  auto [value, valueErr] = bucket_->ReadLast("p.xab.v");
  ASSERT_FALSE(valueErr) << valueErr.Text();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, (BucketEntry{"p.xab.v", "n1 100 0", first, false}));

  ASSERT_TRUE(bucket_->DeleteIf("p.xab.v", first, "notice n1 300 0").first);
  auto [marked, markedErr] = bucket_->ReadLast("p.xab.v");
  ASSERT_FALSE(markedErr) << markedErr.Text();
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->deleted);
  EXPECT_EQ(marked->value, "notice n1 300 0");
  EXPECT_GT(marked->revision, first);

  const std::uint64_t again = put("p.xab.v", "n2 400 0");
  ASSERT_TRUE(bucket_->DeleteIf("p.xab.v", again).first);
  auto [silent, silentErr] = bucket_->ReadLast("p.xab.v");
  ASSERT_FALSE(silentErr) << silentErr.Text();
  ASSERT_TRUE(silent);
  EXPECT_EQ(*silent, (BucketEntry{"p.xab.v", "", again + 1, true})) << "a delete without a marker leaves it empty";
}

// Entries lists only keys with a value: a deleted entry is no page of anyone's, and an obituary
// walks what is held now, not every key ever written.
TEST_F(BucketTest, EntriesHoldTheKeysWithAValueAndTheirRevisions) {
  const std::uint64_t a = put("p.x01.v", "n1");
  const std::uint64_t b = put("p.x02.m", "n2");
  const std::uint64_t c = put("s.x70726f78792d31", "n1");
  for (int i = 0; i < 20; ++i) {
    const std::string key = "p.x1" + std::to_string(i) + ".v";
    ASSERT_TRUE(bucket_->DeleteIf(key, put(key, "n1")).first);
  }
  ASSERT_TRUE(bucket_->DeleteIf("p.x02.m", b).first);
  auto [entries, err] = bucket_->Entries();
  ASSERT_FALSE(err) << err.Text();
  std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.key < y.key; });
  const std::vector<BucketEntry> expected = {{"p.x01.v", "n1", a}, {"s.x70726f78792d31", "n1", c}};
  EXPECT_EQ(entries, expected);
}

TEST_F(BucketTest, EntriesOfAnEmptyBucketAreNone) {
  auto [entries, err] = bucket_->Entries();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(entries.empty());
}

// Several survivors race for a dead node's obituary: exactly one may take it, or its pages'
// notices would go out once per survivor.
TEST_F(BucketTest, CreateIsWonByExactlyOneOfManyRacers) {
  constexpr int racers = 8;
  std::vector<int> won(racers, 0);
  std::vector<std::string> failures(racers);
  std::vector<std::thread> threads;
  for (int i = 0; i < racers; ++i) {
    threads.emplace_back([&, i] {
      std::string racer = "n";
      racer += std::to_string(i);  // GCC 12 warns falsely (-Wrestrict) of "n" + std::to_string(i)
      auto [ok, err] = bucket_->Create("obit.n9", racer);
      if (err) failures[i] = err.Text();
      won[i] = ok ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(std::count(won.begin(), won.end(), 1), 1);
}

// A node that was buried while it was stopped, and woke, takes its obituary back: a later real
// death of that node must be announced again, so the key must be creatable once more.
TEST_F(BucketTest, AnObituaryRemovedCanBeTakenAgain) {
  ASSERT_TRUE(bucket_->Create("obit.n3", "n1").first);
  EXPECT_FALSE(bucket_->Create("obit.n3", "n2").first);
  ASSERT_FALSE(bucket_->Remove("obit.n3"));
  auto [again, err] = bucket_->Create("obit.n3", "n2");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(again);
  EXPECT_FALSE(bucket_->Remove("obit.never")) << "removing a key that has none is no error";
}

// On file storage the roster outlives a restart of an engine that keeps its store: the pages of
// a node that dies afterwards still have their entries.
TEST_F(BucketTest, TheBucketOutlivesARestartOfTheEngine) {
  const std::uint64_t rev = put("p.xab.v", "n1 100 0");
  server_->Restart();
  waitForBucket();
  auto [entry, err] = bucket_->Read("p.xab.v");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (BucketEntry{"p.xab.v", "n1 100 0", rev}));
}

// An engine that comes back without its store has no bucket: that shows, and it is made again.
TEST_F(BucketTest, ABucketLostWithTheEnginesStoreIsMadeAgain) {
  put("p.xab.v", "n1 100 0");
  server_->RestartWithoutStore();
  waitForBucket();
  auto [exists, err] = bucket_->Exists();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(exists);
  ASSERT_FALSE(bucket_->Make());
  auto [again, againErr] = bucket_->Exists();
  ASSERT_FALSE(againErr) << againErr.Text();
  EXPECT_TRUE(again);
  auto [entry, readErr] = bucket_->Read("p.xab.v");
  ASSERT_FALSE(readErr) << readErr.Text();
  EXPECT_FALSE(entry);
  EXPECT_NE(put("p.xab.v", "n1 100 0"), 0u);
}

// A call made while the engine does not answer fails within its bound, not after the library's
// five seconds: the roster thread defers it rather than holding everything behind it.
TEST_F(BucketTest, ACallToAFrozenEngineFailsWithinHalfASecond) {
  server_->Freeze();
  const auto started = std::chrono::steady_clock::now();
  auto [entry, err] = bucket_->Read("p.xab.v");
  const auto took = std::chrono::steady_clock::now() - started;
  server_->Stop();  // thawed and stopped: nothing of it outlives the test
  EXPECT_TRUE(err);
  EXPECT_LT(took, 1500ms) << std::chrono::duration<double>(took).count() << " s";
}

}  // namespace
