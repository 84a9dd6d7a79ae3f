#include "modules/cluster/Link.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NatsServer.h"

namespace {

using namespace std::chrono_literals;
using cluster::Link;
using cluster::LinkMessage;

/// What a subscription received, in order, for a test thread to wait on.
struct Received {
  struct Item {
    std::string subject, reply, data;
    bool noResponders;
  };

  Link::Handler handler() {
    return [this](const LinkMessage& m) {
      std::lock_guard lock(mu);
      items.push_back({std::string(m.subject), std::string(m.reply), std::string(m.data), m.noResponders});
      changed.notify_all();
    };
  }
  /// Waits, at most timeout, until n items are there; says whether they are.
  bool waitFor(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, timeout, [&] { return items.size() >= n; });
  }
  std::vector<Item> snapshot() {
    std::lock_guard lock(mu);
    return {items.begin(), items.end()};
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return items.size();
  }

  std::mutex mu;
  std::condition_variable changed;
  std::deque<Item> items;
};

/// Counts a link's events, for a test thread to wait on.
struct Events {
  std::atomic<int> disconnected{0}, reconnected{0}, closed{0};
  std::mutex mu;
  std::condition_variable changed;

  cluster::LinkEvents callbacks() {
    auto bump = [this](std::atomic<int>& n) {
      return [this, &n] {
        std::lock_guard lock(mu);
        ++n;
        changed.notify_all();
      };
    };
    return {bump(disconnected), bump(reconnected), bump(closed), {}};
  }
  bool waitFor(const std::atomic<int>& n, int atLeast, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, timeout, [&] { return n.load() >= atLeast; });
  }
};

double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/// This process's descriptors of TCP connections to port on 127.0.0.1.
std::vector<int> socketsTo(int port) {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    struct stat st {};
    if (fd <= 2 || fd == ::dirfd(dir) || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port)
      fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

class LinkTest : public testing::Test {
 protected:
  void SetUp() override { server = NatsServer::Start(); }

  std::unique_ptr<Link> connect(const std::string& name, cluster::LinkEvents events = {},
                                std::chrono::milliseconds ping = cluster::LinkOptions{}.Ping) {
    cluster::LinkOptions options;
    options.Urls = {server->Url()};
    options.Name = name;
    options.ReconnectWait = 100ms;
    options.Ping = ping;
    if (!server->CaFile().empty()) {
      options.Security.Tls = true;
      options.Security.CaFile = server->CaFile();
      options.Security.ServerName = "localhost";
    }
    auto [link, err] = Link::Connect(options, std::move(events));
    EXPECT_FALSE(err) << err.Text();
    return std::move(link);
  }

  /// A round trip through the engine from link's own inbox: once it is back, every publish and
  /// subscription link made before it has been handled by the engine.
  static void settle(Link& link, const std::string& inbox) {
    Received got;
    auto [id, err] = link.Subscribe(inbox, got.handler());
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(link.Publish(inbox, "settle"));
    ASSERT_TRUE(got.waitFor(1));
    ASSERT_FALSE(link.Unsubscribe(id));
  }

  std::unique_ptr<NatsServer> server;
};

TEST_F(LinkTest, APublishReachesTheSubscriberOnAnotherLinkQuickly) {
  auto a = connect("node-a");
  auto b = connect("node-b");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Up());
  EXPECT_EQ(a->MaxPayload(), 1 << 20);  // the server's default

  Received got;
  ASSERT_FALSE(b->Subscribe("relay.p.x01.v", got.handler()).second);
  settle(*b, "relay.r.node-b.>");

  // One message at a time, so each sample is one hop: publish on a, callback on b. The client's
  // flusher batches for 1 ms, so on a link that waits for it not one hop is faster than that; a
  // busy machine slows hops, it never makes one of them fast. So the fastest hop decides, which
  // keeps the check from depending on how loaded the machine is.
  constexpr int rounds = 5, samples = 200;
  double fastest = 1e9;
  int sent = 0;
  for (int round = 0; round < rounds && fastest >= 500; ++round) {
    std::vector<double> micros;
    for (int i = 0; i < samples; ++i) {
      const auto start = std::chrono::steady_clock::now();
      ASSERT_FALSE(a->Publish("relay.p.x01.v", std::string(100, 'p')));
      ASSERT_TRUE(got.waitFor(++sent, 5s)) << "message " << sent << " lost";
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    const double p50 = micros[samples / 2], p99 = micros[samples * 99 / 100];
    std::printf("one hop publish -> callback, %d messages: min %.0f us, p50 %.0f us, p99 %.0f us\n", samples,
                micros.front(), p50, p99);
    if (round == 0) {
      RecordProperty("hop_p50_us", static_cast<int>(p50));
      RecordProperty("hop_p99_us", static_cast<int>(p99));
    }
    fastest = std::min(fastest, micros.front());
  }
  EXPECT_LT(fastest, 900) << "publishes wait for the 1 ms flusher";
  const auto items = got.snapshot();
  EXPECT_EQ(items.back().subject, "relay.p.x01.v");
  EXPECT_EQ(items.back().data, std::string(100, 'p'));
  EXPECT_FALSE(items.back().noResponders);
}

// Presence is interest: a publish with a reply subject to a subject nobody holds comes back as
// the engine's 503 on the publisher's inbox, and a barrier published after it arrives after it.
TEST_F(LinkTest, NobodyHoldingTheSubjectAnswers503BeforeTheNextBarrier) {
  auto a = connect("node-a");
  auto b = connect("node-b");
  ASSERT_TRUE(a && b);
  Received inbox, held;
  ASSERT_FALSE(a->Subscribe("relay.r.node-a.>", inbox.handler()).second);
  ASSERT_FALSE(b->Subscribe("relay.p.xheld.m", held.handler()).second);
  settle(*a, "test.settle.node-a");
  settle(*b, "relay.r.node-b.>");

  // Rounds of: a send (to a held or an unheld subject), then a barrier on a's own inbox.
  constexpr int rounds = 300;
  int unheld = 0;
  for (int i = 0; i < rounds; ++i) {
    const bool toNobody = i % 3 != 0;
    unheld += toNobody;
    const std::string subject = toNobody ? "relay.p.xaway" + std::to_string(i) + ".m" : "relay.p.xheld.m";
    ASSERT_FALSE(a->Publish(subject, "F", "relay.r.node-a.b." + std::to_string(i)));
    ASSERT_FALSE(a->Publish("relay.r.node-a.k." + std::to_string(i), ""));
  }
  ASSERT_TRUE(inbox.waitFor(rounds + unheld)) << inbox.size();
  ASSERT_TRUE(held.waitFor(rounds - unheld));

  const auto items = inbox.snapshot();
  ASSERT_EQ(items.size(), std::size_t(rounds + unheld));
  std::size_t at = 0;
  for (int i = 0; i < rounds; ++i) {
    SCOPED_TRACE(i);
    if (i % 3 != 0) {
      EXPECT_EQ(items[at].subject, "relay.r.node-a.b." + std::to_string(i));
      EXPECT_TRUE(items[at].noResponders);
      EXPECT_EQ(items[at].data, "");
      ++at;
    }
    EXPECT_EQ(items[at].subject, "relay.r.node-a.k." + std::to_string(i));
    EXPECT_FALSE(items[at].noResponders);
    ++at;
  }
  // The held subject's receiver sees the reply subject, for a probe's answer.
  EXPECT_EQ(held.snapshot().front().reply, "relay.r.node-a.b.0");
}

TEST_F(LinkTest, UnsubscribingTakesThePresenceAwayAtOnce) {
  auto a = connect("node-a");
  auto b = connect("node-b");
  ASSERT_TRUE(a && b);
  Received inbox, page;
  ASSERT_FALSE(a->Subscribe("relay.r.node-a.>", inbox.handler()).second);
  auto [id, err] = b->Subscribe("relay.p.xpage.v", page.handler());
  ASSERT_FALSE(err);
  settle(*b, "relay.r.node-b.>");

  ASSERT_FALSE(a->Publish("relay.p.xpage.v", "F1", "relay.r.node-a.b.1"));
  ASSERT_TRUE(page.waitFor(1));
  ASSERT_FALSE(b->Unsubscribe(id));
  EXPECT_TRUE(b->Unsubscribe(id)) << "a second unsubscribe of one id";
  settle(*b, "relay.r.node-b.>");
  ASSERT_FALSE(a->Publish("relay.p.xpage.v", "F2", "relay.r.node-a.b.2"));
  ASSERT_TRUE(inbox.waitFor(1));
  const auto items = inbox.snapshot();
  EXPECT_EQ(items[0].subject, "relay.r.node-a.b.2");
  EXPECT_TRUE(items[0].noResponders);
  EXPECT_EQ(page.size(), 1u);
}

// One publisher's messages keep their order, from one thread and per thread from several; a
// burst far larger than the socket's buffers and the client's 32 KiB reads arrives whole.
TEST_F(LinkTest, MessagesArriveCompleteAndInOrder) {
  const struct {
    const char* label;
    int threads, each;
    std::size_t size;
  } cases[] = {
      {"1,000 small from one thread", 1, 1000, 20},
      {"4 threads of 500", 4, 500, 20},
      {"200 of 64 KiB", 1, 200, 64 * 1024},
      {"one of 900 KiB", 1, 1, 900 * 1024},
  };
  auto a = connect("node-a");
  auto b = connect("node-b");
  ASSERT_TRUE(a && b);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string subject = "relay.s.x" + std::to_string(++round);
    Received got;
    auto [id, err] = b->Subscribe(subject, got.handler());
    ASSERT_FALSE(err);
    settle(*b, "relay.r.node-b.>");

    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int t = 0; t < c.threads; ++t)
      senders.emplace_back([&, t] {
        for (int i = 0; i < c.each; ++i) {
          std::string payload = std::to_string(t) + ":" + std::to_string(i) + ":";
          payload.resize(std::max(c.size, payload.size()), 'z');
          if (a->Publish(subject, payload)) ++refused;
        }
      });
    for (auto& s : senders) s.join();
    ASSERT_EQ(refused.load(), 0);
    const std::size_t total = std::size_t(c.threads) * c.each;
    ASSERT_TRUE(got.waitFor(total, 20s)) << got.size() << " of " << total;

    std::vector<int> next(c.threads, 0);
    for (const auto& item : got.snapshot()) {
      const int t = std::stoi(item.data);
      const int i = std::stoi(item.data.substr(item.data.find(':') + 1));
      ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
      ++next[t];
      ASSERT_EQ(item.data.size(), std::max(c.size, item.data.find(':', item.data.find(':') + 1) + 1));
    }
    ASSERT_FALSE(b->Unsubscribe(id));
  }
}

class LinkOverTlsTest : public LinkTest {
 protected:
  void SetUp() override { server = NatsServer::StartTls(); }
};

// The loop starts the client's TLS read only once a whole record waits on the socket; a socket
// that cannot hold a whole record (its receive buffer full with part of one, the engine waiting
// for room to send the rest) must still be read, or the link stops delivering until it drops.
// A receive buffer smaller than the engine's 16 KiB records makes that happen on every record.
TEST_F(LinkOverTlsTest, ARecordLargerThanTheSocketHoldsIsStillRead) {
  Received got;  // outlives the links, whose handlers it serves
  Events events;
  // Each record then waits for the engine's zero-window probe (about 200 ms): pings that wait
  // behind them must not drop the link meanwhile.
  auto b = connect("node-b", events.callbacks(), 10s);
  ASSERT_TRUE(b);
  const std::vector<int> fds = socketsTo(server->Port());
  ASSERT_FALSE(fds.empty()) << "node-b's socket not found";
  const int small = 8192;  // the kernel doubles it: 16 KiB, short of a full record (16,406 bytes)
  for (int fd : fds) ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  auto a = connect("node-a");
  ASSERT_TRUE(a);

  ASSERT_FALSE(b->Subscribe("relay.s.xbig", got.handler()).second);
  settle(*b, "relay.r.node-b.>");
  // The engine's records grow to their full 16 KiB within the first few: most of these do not fit.
  constexpr int count = 6;
  for (int i = 0; i < count; ++i) {
    std::string payload = std::to_string(i) + ":";
    payload.resize(30000, 'm');
    ASSERT_FALSE(a->Publish("relay.s.xbig", payload));
  }
  ASSERT_TRUE(got.waitFor(count, 10s)) << got.size() << " of " << count << " arrived";
  EXPECT_EQ(events.disconnected.load(), 0);
  const auto items = got.snapshot();
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(std::stoi(items[i].data), i);
    EXPECT_EQ(items[i].data.size(), 30000u);
  }
}

// The engine goes away and comes back on its port: the link says so both times, refuses to
// publish meanwhile (nothing is replayed late), and its subscriptions work again after.
TEST_F(LinkTest, ALinkThatLosesItsServerReconnectsWhenItComesBack) {
  Events aEvents, bEvents;
  auto a = connect("node-a", aEvents.callbacks());
  auto b = connect("node-b", bEvents.callbacks());
  ASSERT_TRUE(a && b);
  Received got;
  ASSERT_FALSE(b->Subscribe("relay.p.xpage.v", got.handler()).second);
  settle(*b, "relay.r.node-b.>");
  ASSERT_FALSE(a->Publish("relay.p.xpage.v", "before"));
  ASSERT_TRUE(got.waitFor(1));

  server->Stop();
  ASSERT_TRUE(aEvents.waitFor(aEvents.disconnected, 1, 5s));
  ASSERT_TRUE(bEvents.waitFor(bEvents.disconnected, 1, 5s));
  EXPECT_FALSE(a->Up());
  const auto refused = a->Publish("relay.p.xpage.v", "while away");
  EXPECT_TRUE(refused);
  EXPECT_NE(refused.Text().find("relay.p.xpage.v"), std::string::npos) << refused.Text();
  // Down is a state the link waits in, trying every reconnectWait, not a loop that burns a core.
  const double cpuBefore = processCpuSeconds();
  std::this_thread::sleep_for(400ms);
  EXPECT_LT(processCpuSeconds() - cpuBefore, 0.2) << "the link spins while the server is away";

  server->Restart();
  ASSERT_TRUE(aEvents.waitFor(aEvents.reconnected, 1, 10s));
  ASSERT_TRUE(bEvents.waitFor(bEvents.reconnected, 1, 10s));
  EXPECT_TRUE(a->Up());
  settle(*b, "relay.r.node-b.>");
  ASSERT_FALSE(a->Publish("relay.p.xpage.v", "after"));
  ASSERT_TRUE(got.waitFor(2));
  settle(*a, "relay.r.node-a.>");
  const auto items = got.snapshot();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].data, "before");
  EXPECT_EQ(items[1].data, "after");
  EXPECT_EQ(aEvents.closed.load(), 0);

  a.reset();
  EXPECT_EQ(aEvents.closed.load(), 1) << "the close is reported before the link is gone";
}

// What the client had taken but not yet written when its server died (here 15 MB queued behind
// a frozen server) is not sent after the reconnect: frames seconds old, for destinations that
// may have moved since, are dropped rather than delivered late.
TEST_F(LinkTest, ABacklogLeftWhenTheServerDiedIsNotDeliveredAfterTheReconnect) {
  Events aEvents;
  cluster::LinkOptions options;
  options.Urls = {server->Url()};
  // Long enough for the reader below to be subscribed before a reconnects.
  options.ReconnectWait = 1500ms;
  auto [a, err] = Link::Connect(options, aEvents.callbacks());
  ASSERT_FALSE(err) << err.Text();

  server->Freeze();
  const std::string big(64 * 1024, 'q');
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(a->Publish("relay.s.xlate", big));
  for (int i = 0; i < 100 && a->Buffered() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(a->Buffered(), 1 << 20) << "the backlog should be queued in the client";
  server->Kill();
  ASSERT_TRUE(aEvents.waitFor(aEvents.disconnected, 1, 5s));

  server->Restart();
  auto c = connect("node-c");
  ASSERT_TRUE(c);
  Received got;
  ASSERT_FALSE(c->Subscribe("relay.s.xlate", got.handler()).second);
  settle(*c, "relay.r.node-c.>");
  ASSERT_TRUE(aEvents.waitFor(aEvents.reconnected, 1, 10s));
  ASSERT_FALSE(a->Publish("relay.s.xlate", "after"));
  ASSERT_TRUE(got.waitFor(1));
  settle(*c, "relay.r.node-c.>");
  const auto items = got.snapshot();
  EXPECT_EQ(items.size(), 1u);
  EXPECT_EQ(items.front().data, "after");
}

// A server that stops reading fills the socket, then the client's buffer: past the bound a
// publish fails at once, as a write to a full connection does, instead of growing without end.
TEST_F(LinkTest, PublishesPastTheBufferBoundAreRefused) {
  cluster::LinkOptions options;
  options.Urls = {server->Url()};
  options.MaxBufferedBytes = 1 << 20;
  auto [a, err] = Link::Connect(options);
  ASSERT_FALSE(err) << err.Text();
  server->Freeze();
  const std::string chunk(64 * 1024, 'b');
  errors::Error refused;
  int accepted = 0;
  for (int i = 0; i < 2000 && !refused; ++i) {
    refused = a->Publish("relay.s.xslow", chunk);
    if (!refused) ++accepted;
    else break;
    // Let the link thread move what the socket takes, so that only the client's buffer is left.
    if (i % 16 == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(refused) << "2000 publishes of 64 KiB taken by a frozen server";
  EXPECT_NE(refused.Text().find("past the bound of 1048576"), std::string::npos) << refused.Text();
  EXPECT_EQ(refused.GetKind(), errors::Kind::QueueFull);  // counted apart from a link that is down
  // At least the bound's worth was taken before the refusal; what the link thread has moved to
  // the socket since is the kernel's business, so the buffer is only bounded from above here.
  EXPECT_GE(accepted, 16);
  EXPECT_LE(a->Buffered(), (1u << 20) + chunk.size());
  server->Kill();
}

// A frozen server accepts TCP and never answers: the client's reconnect thread then holds the
// connection's lock through each handshake. A publish (an I/O thread's) must not wait for it.
TEST_F(LinkTest, PublishingNeverWaitsForAReconnectToAServerThatDoesNotAnswer) {
  Events aEvents;
  auto a = connect("node-a", aEvents.callbacks());
  ASSERT_TRUE(a);
  server->Freeze();
  ASSERT_TRUE(aEvents.waitFor(aEvents.disconnected, 1, 8s));  // two missed pings of 1 s
  double worst = 0;
  const auto end = std::chrono::steady_clock::now() + 1500ms;  // some handshakes of 500 ms
  for (int i = 0; i < 5000 && std::chrono::steady_clock::now() < end; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(a->Publish("relay.s.xaway", "F").GetKind(), errors::Kind::ConnectionClosed);
    EXPECT_FALSE(a->Up());
    worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LT(worst, 50) << "a publish waited " << worst << " ms for the reconnect";
  server->Kill();
}

TEST_F(LinkTest, ACredentialsFileThatCannotBeReadFailsTheConnect) {
  cluster::LinkOptions options;
  options.Urls = {server->Url()};
  options.Security.CredentialsFile = "/nonexistent/relay.creds";
  const auto [link, err] = Link::Connect(options);
  EXPECT_FALSE(link);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("cluster link: connect to " + server->Url()), std::string::npos) << err.Text();
}

TEST_F(LinkTest, ConnectingToNothingFailsAndNamesTheUrl) {
  const std::string url = server->Url();
  server->Stop();
  cluster::LinkOptions options;
  options.Urls = {url};
  options.ConnectTimeout = 500ms;
  const auto [link, err] = Link::Connect(options);
  EXPECT_FALSE(link);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(url), std::string::npos) << err.Text();
  EXPECT_TRUE(Link::Connect(cluster::LinkOptions{}).second) << "no URL at all";
}

// A link destroyed while messages pour in returns, and no handler runs after.
TEST_F(LinkTest, DestroyingALinkUnderTrafficWaitsForItsHandlers) {
  auto a = connect("node-a");
  auto b = connect("node-b");
  ASSERT_TRUE(a && b);
  std::atomic<bool> gone{false};
  std::atomic<int> afterGone{0}, calls{0};
  ASSERT_FALSE(b->Subscribe("relay.s.xflood", [&](const LinkMessage&) {
                   if (gone.load()) ++afterGone;
                   ++calls;
                   std::this_thread::sleep_for(50us);
                 }).second);
  settle(*b, "relay.r.node-b.>");
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int i = 0; i < 200000 && !stop.load(); ++i) (void)a->Publish("relay.s.xflood", "m");
  });
  for (int i = 0; i < 500 && calls.load() < 100; ++i) std::this_thread::sleep_for(2ms);
  b.reset();
  gone = true;
  std::this_thread::sleep_for(20ms);
  stop = true;
  sender.join();
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(afterGone.load(), 0);
}

}  // namespace
