#include "modules/cluster/Bucket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "modules/cluster/Link.h"
#include "NatsServer.h"

namespace {

using cluster::Bucket;
using cluster::Link;

class BucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = NatsServer::Start();
    cluster::LinkOptions options;
    options.urls = {server_->Url()};
    options.name = "bucket-test";
    auto [link, err] = Link::Connect(options);
    ASSERT_FALSE(err) << err.Text();
    link_ = std::move(link);
    auto [bucket, openErr] = Bucket::Open(*link_, "relay-roster");
    ASSERT_FALSE(openErr) << openErr.Text();
    bucket_ = std::move(bucket);
  }
  void TearDown() override {
    bucket_.reset();
    link_.reset();
  }

  std::unique_ptr<NatsServer> server_;
  std::unique_ptr<Link> link_;
  std::unique_ptr<Bucket> bucket_;
};

// A node clears its entry when its page leaves, but only while the entry is still its own: a
// page that moved on to another node must keep that node's entry.
TEST_F(BucketTest, ClearIfTakesOnlyTheGivenHoldersEntry) {
  ASSERT_FALSE(bucket_->Put("p.xab.v", "n1"));
  ASSERT_FALSE(bucket_->Put("p.xab.v", "n2"));  // the page re-attached on n2

  auto [clearedByOld, err1] = bucket_->ClearIf("p.xab.v", "n1");
  ASSERT_FALSE(err1) << err1.Text();
  EXPECT_FALSE(clearedByOld);
  auto [clearedByNew, err2] = bucket_->ClearIf("p.xab.v", "n2");
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_TRUE(clearedByNew);
  auto [again, err3] = bucket_->ClearIf("p.xab.v", "n2");
  ASSERT_FALSE(err3) << err3.Text();
  EXPECT_FALSE(again) << "an entry cleared already is nobody's";
  auto [missing, err4] = bucket_->ClearIf("p.xnever.m", "n2");
  ASSERT_FALSE(err4) << err4.Text();
  EXPECT_FALSE(missing);
}

// Entries lists only keys with a holder: a cleared entry is no page of anyone's.
TEST_F(BucketTest, EntriesSkipClearedKeys) {
  ASSERT_FALSE(bucket_->Put("p.x01.v", "n1"));
  ASSERT_FALSE(bucket_->Put("p.x02.m", "n2"));
  ASSERT_FALSE(bucket_->Put("s.x70726f78792d31", "n1"));
  ASSERT_TRUE(bucket_->ClearIf("p.x02.m", "n2").first);
  auto [entries, err] = bucket_->Entries();
  ASSERT_FALSE(err) << err.Text();
  std::sort(entries.begin(), entries.end());
  const std::vector<std::pair<std::string, std::string>> expected = {{"p.x01.v", "n1"}, {"s.x70726f78792d31", "n1"}};
  EXPECT_EQ(entries, expected);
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

}  // namespace

namespace {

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

}  // namespace
