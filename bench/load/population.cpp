#include "load/population.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "load/credentials.h"
#include "load/fatal.h"
#include "load/IoPool.h"
#include "load/login.h"
#include "load/Options.h"
#include "load/Seeder.h"
#include "load/sync.h"
#include "load/Traffic.h"
#include "load/WsClient.h"
#include "platform/executors/executors.h"

namespace bench::load {

namespace {

namespace asio = boost::asio;

Clock::duration connectLimit(const Options& o) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.connectTimeout));
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

/// The players being set up, as the coordinator (store calls) and the I/O threads
/// (logins and connects, each player's on a context of its own) share them: under a
/// mutex, never held across a co_await, and an Event on the pool's shared context.
struct SetupState {
  explicit SetupState(asio::io_context& io) : wake(io) {}
  std::mutex mu;
  std::vector<std::uint32_t> done;  ///< finished since the coordinator last looked
  std::uint32_t failed = 0;
  std::string firstFault;  ///< the text of the first set-up that threw, "" while none has
  Event wake;  ///< set after each finish
};

/// One player's setup on the I/O threads: the logins (pairs, backend), then its pages.
asio::awaitable<bool> setUpPlayer(Setup& s, Population& pop, std::uint32_t j, Player& player, bool pairs) {
  const Options& o = s.options;
  const auto limit = connectLimit(o);
  const Address& voiceWeb = o.Web(pop.place[j].voice);
  const Address& mobileWeb = o.Web(pop.place[j].mobile);
  if (pairs && o.mode == Mode::Backend && !co_await LogIn(voiceWeb, mobileWeb, player, limit)) co_return false;
  if (!co_await pop.voice[j]->Open(voiceWeb, "/ws", player.voiceToken, Traffic::PageProbe(), limit)) co_return false;
  if (pairs && !co_await pop.mobile[j]->Open(mobileWeb, "/ws", player.mobileToken, Traffic::PageProbe(), limit))
    co_return false;
  co_return true;
}

/// Seeds, logs in (when asked) and connects the population's players [from, to).
///
/// Set-up is pipelined: up to `concurrency` players are set up at once on the I/O threads
/// while this (coordinator) thread makes the store calls. FerretDB scans the collection
/// for every look-up but by _id, so with a seed window the store holds at most
/// seedDepth windows of documents: the next window is seeded while earlier ones are being
/// admitted, and finished players' documents are removed a window at a time (once
/// admitted and registered, a page needs its document no more). Every look-up then costs
/// what an indexed one in a collection of any size would.
SetupFigures setUpPlayers(Setup& s, Population& pop, std::uint32_t from, std::uint32_t to, bool pairs) {
  const Options& o = s.options;
  const bool backend = o.mode == Mode::Backend;
  const bool windowed = backend && o.seedWindow != 0;
  const std::uint32_t total = to - from;
  const std::uint32_t window = o.seedWindow == 0 ? total : o.seedWindow;
  const std::uint32_t storeLimit = windowed ? window * o.seedDepth : total;

  std::vector<Player> players;
  players.reserve(total);
  for (std::uint32_t j = from; j < to; ++j) {
    const std::uint32_t index = pop.first + j;
    players.push_back(!backend ? BaselinePlayer(index) : pairs ? LoginPlayer(index) : SessionPlayer(index));
  }
  auto player = [&](std::uint32_t j) -> Player& { return players[j - from]; };
  auto span = [&](std::uint32_t a, std::uint32_t b) { return std::span<const Player>(&player(a), b - a); };

  SetupFigures figures;
  auto storeCall = [&](auto&& call) {
    const auto t = Clock::now();
    call();
    figures.storeSeconds += secondsSince(t);
  };

  auto state = std::make_shared<SetupState>(s.io.Shared());
  const auto start = Clock::now();
  // Each player's set-up is bounded by four limits in a row (logins, connects, handshakes, probes).
  const auto deadline = start + connectLimit(o) * 4 * (total / o.concurrency + 2);
  std::uint32_t seeded = from, spawned = from, finished = 0, inStore = 0, inFlight = 0;
  std::vector<Player> finishedPlayers;
  while (finished < total) {
    while (backend && seeded < to && inStore < storeLimit) {
      const std::uint32_t n = std::min({window, to - seeded, storeLimit - inStore});
      storeCall([&] { s.seeder->Insert(span(seeded, seeded + n)); });
      seeded += n;
      inStore += n;
    }
    if (!backend) seeded = to;
    for (; spawned < seeded && inFlight < o.concurrency; ++spawned, ++inFlight) {
      asio::co_spawn(s.io.At(spawned), setUpPlayer(s, pop, spawned, player(spawned), pairs),
                     [state, j = spawned](std::exception_ptr e, bool ok) {
                       {
                         std::lock_guard lock(state->mu);
                         state->done.push_back(j);
                         if (e || !ok) ++state->failed;
                         if (e && state->firstFault.empty()) state->firstFault = executors::WhatOf(e);
                       }
                       state->wake.Set();
                     });
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) Fatal("setting up players did not finish in time");
    RunOnIo(s.io.Shared(), state->wake.Wait(left));
    std::vector<std::uint32_t> done;
    {
      std::lock_guard lock(state->mu);
      done.swap(state->done);
      if (state->failed != 0)
        Fatal(std::to_string(state->failed) + " of " + std::to_string(total) + " players failed to set up" +
              (state->firstFault.empty() ? "" : " (fault: player set-up: " + state->firstFault + ")"));
    }
    finished += static_cast<std::uint32_t>(done.size());
    inFlight -= static_cast<std::uint32_t>(done.size());
    if (!windowed) continue;
    for (std::uint32_t j : done) finishedPlayers.push_back(player(j));
    if (finishedPlayers.size() >= window || finished == total) {
      storeCall([&] { s.seeder->Remove(finishedPlayers); });
      inStore -= static_cast<std::uint32_t>(finishedPlayers.size());
      finishedPlayers.clear();
    }
  }
  figures.seconds = secondsSince(start);
  figures.pages = total * (pairs ? 2 : 1);
  return figures;
}

void makeClients(Setup& s, Population& pop, std::uint32_t first, std::uint32_t count, bool pairs,
                 std::uint32_t stuck) {
  pop.first = first;
  const unsigned nodes = s.options.Nodes();
  for (std::uint32_t j = 0; j < count; ++j) {
    // A player's two pages share a thread: the mobile page's arrival asks the voice page
    // for the next frame in place, not through a post to another thread.
    auto& io = s.io.Next();
    pop.voice.push_back(MakeWsClient(io));
    if (pairs) pop.mobile.push_back(MakeWsClient(io));
    if (pairs) {
      pop.place.push_back(PlacePair(j, s.options.cross, nodes));
    } else {
      const std::uint8_t node = PlacePage(j, nodes);
      pop.place.push_back({node, node});
    }
  }
  for (std::uint32_t k = 0; k < stuck; ++k) pop.stuck.push_back(SpreadIndex(k, stuck, count));
  // A second's worth of frames may wait in a stuck pair's mobile client before it drops some.
  const std::size_t stuckBacklog = s.options.stuckRate;
  for (std::uint32_t j = 0; j < count; ++j) {
    if (std::binary_search(pop.stuck.begin(), pop.stuck.end(), j))
      s.traffic.WireStuckPair(first + j, *pop.voice[j], *pop.mobile[j], s.options.stuckReceiveBuffer, stuckBacklog);
    else
      s.traffic.WirePages(first + j, *pop.voice[j], pairs ? pop.mobile[j].get() : nullptr, pop.proxy.get(),
                          pairs && pop.place[j].Split(), pop.place[j].voice != 0);
  }
}

}  // namespace

std::uint32_t SpreadIndex(std::uint32_t k, std::uint32_t n, std::uint32_t count) {
  return static_cast<std::uint32_t>((std::uint64_t{k} * count + count / 2) / n);
}

void ConnectProxy(Setup& s, Population& pop) {
  pop.proxy = MakeWsClient(s.io.Next());
  s.traffic.WireProxy(*pop.proxy);
  const std::string target = "/ws?s=proxy-1&ak=" + s.options.accessKey + "&c=bench";
  if (!RunOnIo(s.io.Shared(), pop.proxy->Open(s.options.mc, target, "", Traffic::GameProbe(), connectLimit(s.options))))
    Fatal("the game server connection (proxy-1) failed to open");
}

SetupFigures ConnectPairs(Setup& s, Population& pop, std::uint32_t first, std::uint32_t count, std::uint32_t stuck) {
  makeClients(s, pop, first, count, true, stuck);
  return setUpPlayers(s, pop, 0, count, true);
}

void AddVoicePages(Setup& s, Population& pop, std::uint32_t first, std::uint32_t count) {
  makeClients(s, pop, first, count, false, 0);
}

SetupFigures ConnectVoicePages(Setup& s, Population& pop, std::uint32_t from, std::uint32_t to) {
  return setUpPlayers(s, pop, from, to, false);
}

void CloseAll(Setup& s, Population& pop) {
  std::vector<WsClient*> all;
  for (auto& c : pop.voice) all.push_back(c.get());
  for (auto& c : pop.mobile) all.push_back(c.get());
  if (pop.proxy) all.push_back(pop.proxy.get());
  for (WsClient* c : all) c->Close(false);
  RunOnIo(s.io.Shared(), [](std::vector<WsClient*> clients) -> asio::awaitable<void> {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (WsClient* c : clients) {
      while (!c->Ended() && Clock::now() < deadline) co_await Pause(std::chrono::milliseconds(5));
    }
  }(std::move(all)));
}

}  // namespace bench::load
