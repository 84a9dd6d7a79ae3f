/*
 * Holds the process-wide counters of both listeners and renders them as Prometheus text.
 * Connection code bumps the counters through the accessors, while WriteMetrics reads them and
 * takes the registry lock only to count pages and game server names. Values are read one by one
 * while traffic goes on, so one output is not a snapshot of a single instant. Most families come
 * from tables that pair a name with a pointer to a ListenerStats member.
 */
#include "servers/serverMetrics.h"

#include <utility>
#include <vector>

#include "modules/cache/cache.h"

namespace servers {

namespace {

// Bumped until the process ends: never destroyed.
struct All {
  ListenerStats web, minecraft;
  PageFrameStats pageFrames;
  metrics::Histogram sweep{metrics::DurationBuckets()};
};

All& all() {
  // Built by the first caller, which the language makes thread-safe, and deliberately leaked:
  // threads still running during exit can go on using references they got earlier.
  static auto* a = new All;
  return *a;
}

double value(const metrics::Counter& c) { return static_cast<double>(c.Value()); }

/// The counters every listener has, each a family labelled by listener.
struct CounterFamily {
  const char* name;
  const char* help;
  // A pointer to member, so one row serves both listeners: applied to the web stats it reads the
  // web counter, to the minecraft stats the other.
  metrics::Counter ListenerStats::*counter;
};
constexpr CounterFamily listenerCounters[] = {
    {"relay_frames_received_total", "Binary messages read, by listener.", &ListenerStats::framesReceived},
    {"relay_frames_sent_total", "Frames queued for writing, by listener.", &ListenerStats::framesSent},
    {"relay_write_errors_total", "Writes refused or failed, by listener.", &ListenerStats::writeErrors},
};

/// Connections closed by a bound, one family per kind of bound, a sample per reason.
struct CloseFamily {
  const char* name;
  const char* help;
  // Each pair is the value of the reason label and the counter behind it. A new counter in
  // ListenerStats shows in the metrics only once a row here or in listenerCounters names it.
  std::vector<std::pair<const char*, metrics::Counter ListenerStats::*>> reasons;
};
const CloseFamily closeFamilies[] = {
    {"relay_slow_consumer_closes_total",
     "Connections closed for not reading, by listener and reason.",
     {{"queue_full", &ListenerStats::closedQueueFull}, {"stalled", &ListenerStats::closedStalled}}},
    {"relay_policy_closes_total",
     "Connections closed with 1008, by listener and the limit they passed.",
     {{"rate", &ListenerStats::closedRate},
      {"over_share", &ListenerStats::closedOverShare},
      {"token_cap", &ListenerStats::closedTokenCap}}},
};

void writeListeners(std::string& out) {
  const std::pair<const char*, ListenerStats*> listeners[] = {{"web", &all().web}, {"minecraft", &all().minecraft}};
  metrics::WriteFamily(out, "relay_connections_open", "gauge", "Open WebSocket connections, by listener.");
  for (auto& [name, s] : listeners)
    metrics::WriteSample(out, "relay_connections_open", {{"listener", name}}, static_cast<double>(s->open.load()));
  // The family's header is written once, before its samples for both listeners, since the text
  // format wants a family's lines together.
  for (const auto& family : listenerCounters) {
    metrics::WriteFamily(out, family.name, "counter", family.help);
    for (auto& [name, s] : listeners)
      metrics::WriteSample(out, family.name, {{"listener", name}}, value(s->*family.counter));
  }
  // One sample per listener and reason: the slow consumer family gives 2 x 2 = 4 samples, the
  // policy family 2 x 3 = 6. Reasons at zero are written too, so each series exists before its
  // first close.
  for (const auto& family : closeFamilies) {
    metrics::WriteFamily(out, family.name, "counter", family.help);
    for (auto& [name, s] : listeners)
      for (const auto& [reason, counter] : family.reasons)
        metrics::WriteSample(out, family.name, {{"listener", name}, {"reason", reason}}, value(s->*counter));
  }
}

void writePages(std::string& out) {
  // Only the counting happens under the registry lock. The numbers are returned by value and the
  // text is built after the lock is released, so a scrape holds up the hubs as briefly as it can.
  auto [voice, mobile, servers] = cache::Registries().WithLock([](const cache::Registry::Locked& maps) {
    std::size_t v = 0, m = 0;
    // Any page that is not Voice counts as mobile, so a further kind of page would need its own
    // count here.
    for (const auto& [conn, holder] : maps.pagesByConn) (holder.page == cache::Page::Voice ? v : m)++;
    return std::tuple{v, m, maps.minecraftClients.size()};
  });
  // Read after the lock is released, so it can disagree with the counts above. With 5 open and 3
  // attached, 2 are unattached; with 2 open and 3 still attached, the sample is 0 instead of -1.
  const auto open = all().web.open.load();
  const auto attached = static_cast<std::int64_t>(voice + mobile);
  metrics::WriteFamily(out, "relay_pages_connected", "gauge", "Connected pages: attached as voice or mobile, or not.");
  metrics::WriteSample(out, "relay_pages_connected", {{"page", "voice"}}, static_cast<double>(voice));
  metrics::WriteSample(out, "relay_pages_connected", {{"page", "mobile"}}, static_cast<double>(mobile));
  metrics::WriteSample(out, "relay_pages_connected", {{"page", "unattached"}},
                       static_cast<double>(open > attached ? open - attached : 0));
  metrics::WriteFamily(out, "relay_game_servers_connected", "gauge", "Connected game servers.");
  // Counts connections whose reader runs, whereas the next family counts names in the registry.
  // The two can differ, as a connection is open before it registers and may be turned away from
  // registering.
  metrics::WriteSample(out, "relay_game_servers_connected", {}, static_cast<double>(all().minecraft.open.load()));
  metrics::WriteFamily(out, "relay_game_servers_registered", "gauge", "Game server names registered.");
  metrics::WriteSample(out, "relay_game_servers_registered", {}, static_cast<double>(servers));

  const auto& f = all().pageFrames;
  metrics::WriteFamily(out, "relay_page_frames_total", "counter", "Page frames the web hub took, by sender.");
  for (auto [from, c] : {std::pair{"voice", &f.voice}, std::pair{"mobile", &f.mobile},
                         std::pair{"unattached", &f.unattached}, std::pair{"too_short", &f.tooShort}})
    metrics::WriteSample(out, "relay_page_frames_total", {{"from", from}}, value(*c));
}

}  // namespace

ListenerStats& WebStats() { return all().web; }
ListenerStats& MinecraftStats() { return all().minecraft; }
PageFrameStats& PageFrames() { return all().pageFrames; }
metrics::Histogram& SweepSeconds() { return all().sweep; }

void WriteMetrics(std::string& out) {
  writeListeners(out);
  writePages(out);
  metrics::WriteFamily(out, "relay_sweep_seconds", "histogram", "How long a disconnection's sweep took.");
  metrics::WriteHistogram(out, "relay_sweep_seconds", {}, all().sweep);
}

}  // namespace servers
