#include "serverCommunication/pageDelivery.h"

// A game server's frames for pages on other I/O threads: handed to each page's thread, and
// what goes back to the game server stays on its reader's thread, in the order of its frames.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules/cache/cache.h"
#include "modules/orvProtocol/orvProtocol.h"
#include "platform/executors/executors.h"
#include "serverCommunication/minecraft.h"
#include "serverCommunication/protocolValues.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace serverCommunication;

/// A connection that lives on one I/O context and records, under a lock, what is written to it
/// and whether each write ran on that context's thread.
class ThreadedConnection final : public ws::Connection {
 public:
  explicit ThreadedConnection(asio::io_context& home) : home_(home) { SetHome(home); }

  asio::awaitable<ws::ReadResult> Read() override { co_return ws::ReadResult{}; }
  errors::Error WriteBinary(std::string_view msg, ws::Share, const ws::ConnPtr&) override {
    std::lock_guard lock(mu_);
    written_.emplace_back(msg);
    if (!executors::IsCurrent(home_)) ++offItsThread_;
    changed_.notify_all();
    return {};
  }
  void CloseForPolicy(ws::LimitKind, std::string) override {}
  void Close() override {}
  std::string Cookie(std::string_view) const override { return {}; }
  std::string Query(std::string_view) const override { return {}; }
  std::string Describe() const override { return "threaded"; }

  /// What was written once `count` writes have come (or after a while, what came).
  std::vector<std::string> Await(std::size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 5s, [&] { return written_.size() >= count; });
    return written_;
  }
  int OffItsThread() {
    std::lock_guard lock(mu_);
    return offItsThread_;
  }

 private:
  asio::io_context& home_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> written_;
  int offItsThread_ = 0;
};

const std::string here = "0123456789abcdef0123456789abcdef";   // a page on another thread
const std::string local = "fedcba9876543210fedcba9876543210";  // a page on the reader's thread
const std::string away = "00000000000000000000000000000000";   // no page connected

class PageDelivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    executors::AddPassHooks(serverCommunication::DeliveryPassHooks());
    io_ = std::thread([] { executors::RunIo(); });
  }
  static void TearDownTestSuite() {
    executors::StopIo();
    io_.join();
  }
  static inline std::thread io_;
};

// The reader (on the first I/O thread) routes, in one pass, more frames for a page on another
// thread than one hand-over carries, between bounces for an absent page and requests to the
// backend: the page gets every frame in order, written on its own thread; the game server gets
// its bounces and replies in the order of its frames, written on the reader's thread; a page on
// the reader's own thread is written at once.
TEST_F(PageDelivery, PagesGetTheirFramesOnTheirThreadInOrderAndTheSenderItsAnswersInOrder) {
  ASSERT_GE(executors::IoCount(), 2u);
  auto& readerIo = executors::Io(0);
  auto server = std::make_shared<ThreadedConnection>(readerIo);
  auto page = std::make_shared<ThreadedConnection>(executors::Io(1));
  auto localPage = std::make_shared<ThreadedConnection>(readerIo);
  cache::Registries().Clear();
  cache::Registries().Attach(here, page, cache::Page::Voice);
  cache::Registries().Attach(local, localPage, cache::Page::Mobile);

  constexpr int frames = 300;
  std::vector<std::string> wantPage, wantServer;
  std::promise<std::size_t> localWrittenInPass;
  asio::post(readerIo, [&] {
    for (int i = 0; i < frames; ++i) {
      const std::string args = "frame " + std::to_string(i);
      HandleMinecraftMessage(server, statusNotice, i, destVoice, here, 4242, args);
      wantPage.push_back(orvProtocol::SendMessageToClient(statusNotice, i, 4242, args));
      if (i % 50 == 7) {
        HandleMinecraftMessage(server, statusNotice, i, destMobile, away, 4242, args);
        wantServer.push_back(orvProtocol::SendMessageToJava(statusUnreachable, i, destMobile, away, 4242, args));
        HandleMinecraftMessage(server, statusRequest, i, destBackend, away, 99, "");
        wantServer.push_back(orvProtocol::SendMessageToJava(statusReply, i, destNone, away, 99, "default"));
      }
    }
    HandleMinecraftMessage(server, statusNotice, 1, destMobile, local, 4242, "local");
    localWrittenInPass.set_value(localPage->Await(0).size());
  });

  // The pass has ended once the local page's write is seen (and the wanted lists are complete).
  EXPECT_EQ(localWrittenInPass.get_future().get(), 1u);
  EXPECT_EQ(page->Await(wantPage.size()), wantPage);
  EXPECT_EQ(page->OffItsThread(), 0);
  EXPECT_EQ(server->Await(wantServer.size()), wantServer);
  EXPECT_EQ(server->OffItsThread(), 0);
  EXPECT_EQ(localPage->OffItsThread(), 0);
  cache::Registries().Clear();
}

// Off the I/O threads (a thread that runs no loop) the frame is written at once.
TEST_F(PageDelivery, WritesAtOnceOnAThreadWithoutALoop) {
  auto page = std::make_shared<ThreadedConnection>(executors::Io(1));
  DeliverToPage(page, statusNotice, 3, 4242, "now");
  EXPECT_EQ(page->Await(0), std::vector<std::string>{orvProtocol::SendMessageToClient(statusNotice, 3, 4242, "now")});
}

}  // namespace
