#include "load/Population.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "load/Credentials.h"
#include "load/Login.h"
#include "load/Options.h"
#include "load/Seeder.h"
#include "load/Sync.h"
#include "load/Traffic.h"
#include "load/WsClient.h"

namespace bench::load {

namespace {

namespace asio = boost::asio;

Clock::duration connectLimit(const Options& o) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.connectTimeout));
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

/// Opens the given pages, `concurrency` at a time; returns how many failed.
std::size_t openPages(Setup& s, const std::vector<std::pair<WsClient*, std::string>>& pages) {
  std::atomic<std::size_t> failed{0};
  const auto limit = connectLimit(s.options);
  auto body = [&](std::size_t i, std::size_t) -> asio::awaitable<void> {
    if (!co_await pages[i].first->Open(s.options.web, "/ws", pages[i].second, Traffic::PageProbe(), limit)) ++failed;
  };
  // Each open is bounded by three limits in a row (connect, handshake, probe).
  const auto all = limit * 3 * (pages.size() / s.options.concurrency + 1);
  if (!RunOnIo(s.io, ForEach(s.io, pages.size(), s.options.concurrency, body, all)))
    Fatal("opening pages did not finish in time");
  return failed.load();
}

/// Seeds, logs in (when asked) and connects the population's players [from, to) window
/// by window, so that the store holds at most one window's documents at a time.
SetupFigures connectWindows(Setup& s, Population& pop, std::uint32_t from, std::uint32_t to, bool pairs) {
  const Options& o = s.options;
  const bool backend = o.mode == Mode::Backend;
  const std::uint32_t window = o.seedWindow == 0 ? to - from : o.seedWindow;
  SetupFigures figures;
  for (std::uint32_t start = from; start < to; start += window) {
    const std::uint32_t n = std::min(window, to - start);
    std::vector<Player> players;
    players.reserve(n);
    for (std::uint32_t j = start; j < start + n; ++j) {
      const std::uint32_t index = pop.first + j;
      players.push_back(!backend ? BaselinePlayer(index) : pairs ? LoginPlayer(index) : SessionPlayer(index));
    }
    if (backend) s.seeder->Insert(players);
    if (backend && pairs) {
      auto t = Clock::now();
      const std::size_t ok = RunOnIo(s.io, LoginAll(s.io, o.web, players, o.concurrency, connectLimit(o)));
      figures.loginSeconds += secondsSince(t);
      if (ok != players.size())
        Fatal(std::to_string(players.size() - ok) + " of " + std::to_string(players.size()) + " logins failed");
    }
    std::vector<std::pair<WsClient*, std::string>> pages;
    for (std::uint32_t j = 0; j < n; ++j) {
      pages.emplace_back(pop.voice[start + j].get(), players[j].voiceToken);
      if (pairs) pages.emplace_back(pop.mobile[start + j].get(), players[j].mobileToken);
    }
    auto t = Clock::now();
    const std::size_t failed = openPages(s, pages);
    figures.connectSeconds += secondsSince(t);
    if (failed != 0) Fatal(std::to_string(failed) + " of " + std::to_string(pages.size()) + " pages failed to open");
    figures.pages += static_cast<std::uint32_t>(pages.size());
    // Once admitted and registered, a page needs its document no more; the store
    // (FerretDB scans whole collections for these filters) then stays small.
    if (backend && o.seedWindow != 0) s.seeder->Remove(players);
  }
  return figures;
}

void makeClients(Setup& s, Population& pop, std::uint32_t first, std::uint32_t count, bool pairs) {
  pop.first = first;
  for (std::uint32_t j = 0; j < count; ++j) {
    pop.voice.push_back(MakeWsClient(s.io));
    if (pairs) pop.mobile.push_back(MakeWsClient(s.io));
  }
  for (std::uint32_t j = 0; j < count; ++j)
    s.traffic.WirePages(first + j, *pop.voice[j], pairs ? pop.mobile[j].get() : nullptr, pop.proxy.get());
}

}  // namespace

void Fatal(const std::string& why) {
  std::fprintf(stderr, "relayLoad: %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

void ConnectProxy(Setup& s, Population& pop) {
  pop.proxy = MakeWsClient(s.io);
  s.traffic.WireProxy(*pop.proxy);
  const std::string target = "/ws?s=proxy-1&ak=" + s.options.accessKey + "&c=bench";
  if (!RunOnIo(s.io, pop.proxy->Open(s.options.mc, target, "", Traffic::GameProbe(), connectLimit(s.options))))
    Fatal("the game server connection (proxy-1) failed to open");
}

SetupFigures ConnectPairs(Setup& s, Population& pop, std::uint32_t first, std::uint32_t count) {
  makeClients(s, pop, first, count, true);
  return connectWindows(s, pop, 0, count, true);
}

void AddVoicePages(Setup& s, Population& pop, std::uint32_t first, std::uint32_t count) {
  makeClients(s, pop, first, count, false);
}

SetupFigures ConnectVoicePages(Setup& s, Population& pop, std::uint32_t from, std::uint32_t to) {
  return connectWindows(s, pop, from, to, false);
}

void CloseAll(Setup& s, Population& pop) {
  std::vector<WsClient*> all;
  for (auto& c : pop.voice) all.push_back(c.get());
  for (auto& c : pop.mobile) all.push_back(c.get());
  if (pop.proxy) all.push_back(pop.proxy.get());
  for (WsClient* c : all) c->Close(false);
  RunOnIo(s.io, [](std::vector<WsClient*> clients) -> asio::awaitable<void> {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (WsClient* c : clients) {
      while (!c->Ended() && Clock::now() < deadline) co_await Pause(std::chrono::milliseconds(5));
    }
  }(std::move(all)));
}

}  // namespace bench::load
