/*
 * Turns the command line into a checked Options or ends the process: status 0 after the help text,
 * status 2 with a reason for bad input. ParseOptions first cleans the raw option list, before
 * Boost converts it to numbers, and then lets notify fill the variables that describe has bound.
 * Addresses, the mode, scenario names and population sizes arrive as text and are parsed after
 * that. The range and combination checks come last, because they need the finished values.
 */
#include "load/Options.h"

#include <boost/program_options.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
#include <string_view>

#include "common/cpus.h"

namespace bench::load {

namespace po = boost::program_options;

namespace {

void printUsage(std::ostream& out, const po::options_description& description) {
  out << "usage: relayLoad --web HOST:PORT --mc HOST:PORT --scenario NAME[,...] [option...]\n" << description;
}

/// A command line it cannot run: why, then the usage, and status 2.
[[noreturn]] void usage(std::string_view why, const po::options_description& description) {
  std::cerr << "relayLoad: " << why << "\n";
  printUsage(std::cerr, description);
  std::exit(2);
}

/// Asked for: the usage on standard output, and status 0.
[[noreturn]] void help(const po::options_description& description) {
  printUsage(std::cout, description);
  std::cout.flush();
  std::exit(0);
}

// Binds each option to a variable by address, so o and the strings and vectors passed in must
// outlive the call to notify. The defaults shown and applied are the values o holds at this
// moment. The arguments besides o receive text that ParseOptions still has to parse itself.
po::options_description describe(Options& o, std::string& web, std::string& web2, std::string& mc, std::string& mode,
                                 std::vector<std::string>& scenarios, std::vector<std::string>& disconnectAt) {
  po::options_description d("options");
  d.add_options()
      ("help,h", "this text")
      ("web", po::value(&web)->value_name("HOST:PORT")->required(), "the server's web listener")
      ("web2", po::value(&web2)->value_name("HOST:PORT"), "a second node's web listener (pages go to both)")
      ("cross", po::value(&o.cross)->default_value(o.cross), "share of pairs split across the two nodes (--web2)")
      ("mc", po::value(&mc)->value_name("HOST:PORT")->required(), "the server's game-server listener")
      ("ak", po::value(&o.accessKey)->value_name("KEY"), "the game servers' access key")
      ("mongo", po::value(&o.mongoUri)->value_name("URI"), "the store to seed players in (backend mode)")
      ("mode", po::value(&mode)->default_value("backend"), "backend|baseline")
      // Repeatable, and each a comma list: the script adds the store probe to a group's scenarios.
      ("scenario", po::value(&scenarios)->value_name("NAME[,...]")->composing()->required(),
       "relay|fanout|stuck|idle|disconnect|store")
      ("pairs", po::value(&o.pairs)->default_value(o.pairs), "pairs of pages (relay, fanout, stuck)")
      ("duration", po::value(&o.duration)->default_value(o.duration), "measured seconds per throughput scenario")
      ("warmup", po::value(&o.warmup)->default_value(o.warmup), "unmeasured seconds before each")
      ("inflight", po::value(&o.inflight)->default_value(o.inflight), "frames in flight per page or player")
      ("rate", po::value(&o.rate)->default_value(o.rate),
       "relay: frames a second offered across all pages, at most --inflight out per page; 0: closed loop")
      ("idle-conns", po::value(&o.idleConns)->default_value(o.idleConns), "pages of the idle and disconnect scenarios")
      ("disconnect-at", po::value(&disconnectAt)->value_name("N[,...]")->composing(),
       "population sizes of the disconnect samples (default: --idle-conns)")
      ("samples", po::value(&o.samples)->default_value(o.samples), "disconnect samples per size")
      ("stuck-share", po::value(&o.stuckShare)->default_value(o.stuckShare), "share of stuck pairs")
      ("stuck-rate", po::value(&o.stuckRate)->default_value(o.stuckRate), "frames a second to each stuck page")
      ("stuck-frame", po::value(&o.stuckFrame)->default_value(o.stuckFrame), "bytes per such frame")
      ("stuck-rcvbuf", po::value(&o.stuckReceiveBuffer)->default_value(o.stuckReceiveBuffer),
       "SO_RCVBUF of a stuck page")
      ("server-pid", po::value(&o.serverPid)->value_name("PID"), "the server, for its memory and CPU figures")
      ("server-pid2", po::value(&o.serverPid2)->value_name("PID"), "the second node (--web2), the same figures")
      ("engine-pid", po::value(&o.enginePid)->value_name("PID"), "the engine joining the nodes, for its CPU")
      ("syscalls", po::value(&o.perf)->value_name("PERF"), "count the server's system calls with this perf")
      ("threads", po::value(&o.threads)->default_value(o.threads), "I/O threads")
      ("concurrency", po::value(&o.concurrency)->default_value(o.concurrency), "players set up at once")
      ("seed-window", po::value(&o.seedWindow)->default_value(o.seedWindow),
       "players seeded and removed together; 0: all up front")
      ("seed-depth", po::value(&o.seedDepth)->default_value(o.seedDepth), "windows in the store at once")
      ("store-clients", po::value(&o.storeClients)->default_value(o.storeClients), "look-ups at once (store)")
      ("connect-timeout", po::value(&o.connectTimeout)->default_value(o.connectTimeout),
       "seconds per connect, handshake and first answer")
      ("notice-timeout", po::value(&o.noticeTimeout)->default_value(o.noticeTimeout),
       "seconds a disconnect sample waits for its notice");
  return d;
}

/// A later value of an option replaces an earlier one (the script passes its defaults first,
/// then a group's own); the composing lists keep every value.
void keepLastValues(std::vector<po::option>& parsed) {
  // Walks from the end, so the first sight of a key is its last value on the command line. For
  // "--pairs 10 --scenario relay --pairs 20 --scenario store" it keeps relay, 20 and store.
  // Without this, Boost would reject the second --pairs as a repeated option.
  std::set<std::string> seen;
  std::vector<po::option> kept;
  for (auto it = parsed.rbegin(); it != parsed.rend(); ++it)
    if (it->string_key == "scenario" || it->string_key == "disconnect-at" || seen.insert(it->string_key).second)
      kept.push_back(*it);
  // The kept options were gathered back to front; reversing them restores the order given, which
  // the scenario lists depend on.
  parsed.assign(kept.rbegin(), kept.rend());
}

/// Lexical casts wrap "-1" round to a huge unsigned count: no count is negative.
void refuseNegativeCounts(const std::vector<po::option>& parsed, const po::options_description& d) {
  // Must run on the raw text, before po::store converts it: afterwards "-1" is just 4294967295 and
  // the sign is lost.
  for (const po::option& opt : parsed) {
    const po::value_semantic* semantic = d.find(opt.string_key, false).semantic().get();
    // Goes by the type an option is bound to, so a new option bound to unsigned is covered with no
    // change here. Options of other types pass through.
    const bool count = dynamic_cast<const po::typed_value<unsigned>*>(semantic) != nullptr;
    for (const std::string& v : opt.value)
      if (count && v.starts_with('-')) usage("bad number for --" + opt.string_key, d);
  }
}

// The views point into the strings of `lists`, which must outlive them and stay unchanged. Empty
// items are kept: "relay,,idle" gives "relay", "" and "idle", and both callers then refuse the
// empty one as an unknown scenario or a bad number.
std::vector<std::string_view> splitCommas(const std::vector<std::string>& lists) {
  std::vector<std::string_view> items;
  for (std::string_view list : lists) {
    while (true) {
      const auto comma = list.find(',');
      items.push_back(list.substr(0, comma));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return items;
}

// Matches the exact lower-case name; anything else, the empty string included, gives nullopt.
std::optional<Scenario> scenarioNamed(std::string_view name) {
  static constexpr std::pair<std::string_view, Scenario> names[] = {
      {"relay", Scenario::Relay}, {"fanout", Scenario::Fanout}, {"stuck", Scenario::Stuck},
      {"store", Scenario::Store}, {"idle", Scenario::Idle},     {"disconnect", Scenario::Disconnect}};
  for (const auto& [n, s] : names)
    if (n == name) return s;
  return std::nullopt;
}

}  // namespace

bool Options::Has(Scenario s) const { return std::find(scenarios.begin(), scenarios.end(), s) != scenarios.end(); }

Options ParseOptions(int argc, char** argv) {
  Options o;
  // Set before describe, which takes the current value as the default of --threads: 1 usable CPU
  // gives 2 threads, 64 give 32. An explicit --threads is held only to the wider limit checked
  // below.
  o.threads = std::clamp(UsableCpus(), 2u, 32u);
  std::string web, web2, mc, mode;
  std::vector<std::string> scenarios, disconnectAt;
  const po::options_description d = describe(o, web, web2, mc, mode, scenarios, disconnectAt);
  try {
    po::parsed_options parsed = po::command_line_parser(argc, argv).options(d).run();
    keepLastValues(parsed.options);
    refuseNegativeCounts(parsed.options, d);
    po::variables_map vm;
    po::store(parsed, vm);
    // Has to come before notify, which throws when --web, --mc or --scenario is missing; this way
    // --help works on its own.
    if (vm.count("help")) help(d);
    // Only here do the bound variables receive their values, defaults included.
    po::notify(vm);
  } catch (const po::error& e) {
    usage(e.what(), d);
  }

  // The dereference after the check relies on usage never returning. An empty host, as in ":8080",
  // becomes the loopback address, because a client needs a host to connect to.
  const auto address = [&d](std::string_view name, const std::string& text) {
    auto a = ParseAddress(text);
    if (!a) usage("bad address for --" + std::string(name), d);
    if (a->host.empty()) a->host = "127.0.0.1";
    return *a;
  };
  o.web = address("web", web);
  o.mc = address("mc", mc);
  // Left unset for a single-node run; the checks on --cross, --server-pid2 and --syscalls below go
  // by this.
  if (!web2.empty()) o.web2 = address("web2", web2);
  if (mode == "backend") o.mode = Mode::Backend;
  else if (mode == "baseline") o.mode = Mode::Baseline;
  else usage("unknown mode", d);
  // Keeps the order given and any repeats. Has searches this list, so the checks that call it must
  // follow the loop.
  for (std::string_view name : splitCommas(scenarios)) {
    const auto s = scenarioNamed(name);
    if (!s) usage("unknown scenario", d);
    o.scenarios.push_back(*s);
  }
  for (std::string_view size : splitCommas(disconnectAt)) {
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
    // from_chars stops at the first character that is no digit, so "10x" is caught by the end
    // test; an empty item, "-5" or a number over 32 bits is caught by the error code.
    if (ec != std::errc() || end != size.data() + size.size()) usage("bad number for --disconnect-at", d);
    o.disconnectAt.push_back(n);
  }

  if (o.mode == Mode::Backend && o.mongoUri.empty()) usage("--mongo is required in backend mode", d);
  if (o.inflight == 0 || o.pairs == 0 || o.idleConns == 0 || o.concurrency == 0 || o.seedDepth == 0 ||
      o.storeClients == 0 || o.stuckRate == 0 || o.stuckReceiveBuffer <= 0)
    usage("counts must be positive", d);
  if (o.Has(Scenario::Stuck) && (o.Has(Scenario::Relay) || o.Has(Scenario::Fanout)))
    usage("stuck runs in a group of its own: its population has pages that never read", d);
  if (o.stuckShare <= 0 || o.stuckShare >= 1) usage("--stuck-share must be between 0 and 1", d);
  if (o.stuckFrame < 32 || o.stuckFrame > 65536) usage("--stuck-frame must be 32 to 65536 bytes", d);
  if (o.Has(Scenario::Store) && o.mode != Mode::Backend) usage("store needs backend mode (a store)", d);
  // Filled in before front and back are called below, which need a list that is not empty.
  if (o.disconnectAt.empty()) o.disconnectAt.push_back(o.idleConns);
  // With the sizes in ascending order, the first and last stand for the whole list in the range
  // check.
  std::sort(o.disconnectAt.begin(), o.disconnectAt.end());
  if (o.disconnectAt.front() == 0 || o.disconnectAt.back() > o.idleConns)
    usage("--disconnect-at sizes must be 1 to --idle-conns", d);
  // The upper limit stays below the 64 slots of a Meter, past which threads would have to share
  // one.
  if (o.threads == 0 || o.threads > 60) usage("--threads must be 1 to 60", d);
  // Only the warm-up may be 0, which starts measuring without a lead-in.
  if (o.duration <= 0 || o.connectTimeout <= 0 || o.noticeTimeout <= 0 || o.warmup < 0)
    usage("times must be positive", d);
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too;
  // the same goes for --rate.
  if (!(o.cross >= 0 && o.cross <= 1)) usage("--cross must be 0 to 1", d);
  if (!(o.rate >= 0 && o.rate <= 1e8)) usage("--rate must be 0 to 1e8 frames a second", d);
  // The default of cross has to be 0 for a run without --web2 to get past this.
  if (!o.web2 && (o.cross > 0 || o.serverPid2 != 0)) usage("--cross and --server-pid2 need --web2", d);
  if (o.web2 && !o.perf.empty()) usage("--syscalls counts one server's calls: not with --web2", d);
  return o;
}

}  // namespace bench::load
