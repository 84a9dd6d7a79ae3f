#include "load/Options.h"

#include "common/Cpus.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace bench::load {

namespace {

constexpr const char* usageText =
    "usage: relayLoad --web HOST:PORT --mc HOST:PORT --ak KEY [--mongo URI] [--mode backend|baseline]\n"
    "                 --scenario relay|fanout|stuck|idle|disconnect|store[,...] [--pairs N] [--duration S]\n"
    "                 [--warmup S] [--inflight K] [--idle-conns M] [--disconnect-at N,...] [--samples S]\n"
    "                 [--stuck-share F] [--stuck-rate R] [--stuck-frame B] [--stuck-rcvbuf B]\n"
    "                 [--server-pid PID] [--syscalls PERF] [--threads T] [--concurrency C] [--seed-window W]\n"
    "                 [--seed-depth D] [--store-clients N] [--connect-timeout S]\n";

[[noreturn]] void usage(std::string_view why) {
  std::fprintf(stderr, "relayLoad: %.*s\n%s", static_cast<int>(why.size()), why.data(), usageText);
  std::exit(2);
}

template <class T>
T number(std::string_view name, std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) usage(std::string("bad number for ") + std::string(name));
  return value;
}

Address address(std::string_view name, std::string_view text) {
  auto a = ParseAddress(text);
  if (!a) usage(std::string("bad address for ") + std::string(name));
  if (a->host.empty()) a->host = "127.0.0.1";
  return *a;
}

void addScenarios(Options& o, std::string_view list) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto name = list.substr(0, comma);
    if (name == "relay") o.scenarios.push_back(Scenario::Relay);
    else if (name == "fanout") o.scenarios.push_back(Scenario::Fanout);
    else if (name == "stuck") o.scenarios.push_back(Scenario::Stuck);
    else if (name == "store") o.scenarios.push_back(Scenario::Store);
    else if (name == "idle") o.scenarios.push_back(Scenario::Idle);
    else if (name == "disconnect") o.scenarios.push_back(Scenario::Disconnect);
    else usage("unknown scenario");
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

bool Options::Has(Scenario s) const { return std::find(scenarios.begin(), scenarios.end(), s) != scenarios.end(); }

Options ParseOptions(int argc, char** argv) {
  Options o;
  o.threads = std::clamp(UsableCpus(), 2u, 32u);
  bool haveWeb = false, haveMc = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (name == "--help" || name == "-h") usage("");
    if (i + 1 >= argc) usage("missing value");
    std::string_view v = argv[++i];
    if (name == "--web") o.web = address(name, v), haveWeb = true;
    else if (name == "--mc") o.mc = address(name, v), haveMc = true;
    else if (name == "--ak") o.accessKey = v;
    else if (name == "--mongo") o.mongoUri = v;
    else if (name == "--mode") {
      if (v == "backend") o.mode = Mode::Backend;
      else if (v == "baseline") o.mode = Mode::Baseline;
      else usage("unknown mode");
    } else if (name == "--scenario") addScenarios(o, v);
    else if (name == "--pairs") o.pairs = number<std::uint32_t>(name, v);
    else if (name == "--duration") o.duration = number<double>(name, v);
    else if (name == "--warmup") o.warmup = number<double>(name, v);
    else if (name == "--inflight") o.inflight = number<std::uint32_t>(name, v);
    else if (name == "--idle-conns") o.idleConns = number<std::uint32_t>(name, v);
    else if (name == "--disconnect-at") {
      while (!v.empty()) {
        auto comma = v.find(',');
        o.disconnectAt.push_back(number<std::uint32_t>(name, v.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    } else if (name == "--samples") o.samples = number<std::uint32_t>(name, v);
    else if (name == "--server-pid") o.serverPid = number<int>(name, v);
    else if (name == "--syscalls") o.perf = v;
    else if (name == "--threads") o.threads = number<unsigned>(name, v);
    else if (name == "--concurrency") o.concurrency = number<std::uint32_t>(name, v);
    else if (name == "--seed-window") o.seedWindow = number<std::uint32_t>(name, v);
    else if (name == "--seed-depth") o.seedDepth = number<std::uint32_t>(name, v);
    else if (name == "--store-clients") o.storeClients = number<std::uint32_t>(name, v);
    else if (name == "--stuck-share") o.stuckShare = number<double>(name, v);
    else if (name == "--stuck-rate") o.stuckRate = number<std::uint32_t>(name, v);
    else if (name == "--stuck-frame") o.stuckFrame = number<std::uint32_t>(name, v);
    else if (name == "--stuck-rcvbuf") o.stuckReceiveBuffer = number<int>(name, v);
    else if (name == "--connect-timeout") o.connectTimeout = number<double>(name, v);
    else usage("unknown option " + std::string(name));
  }
  if (!haveWeb || !haveMc) usage("--web and --mc are required");
  if (o.scenarios.empty()) usage("--scenario is required");
  if (o.mode == Mode::Backend && o.mongoUri.empty()) usage("--mongo is required in backend mode");
  if (o.inflight == 0 || o.pairs == 0 || o.idleConns == 0 || o.concurrency == 0 || o.seedDepth == 0 ||
      o.storeClients == 0 || o.stuckRate == 0 || o.stuckReceiveBuffer <= 0)
    usage("counts must be positive");
  if (o.Has(Scenario::Stuck) && (o.Has(Scenario::Relay) || o.Has(Scenario::Fanout)))
    usage("stuck runs in a group of its own: its population has pages that never read");
  if (o.stuckShare <= 0 || o.stuckShare >= 1) usage("--stuck-share must be between 0 and 1");
  if (o.stuckFrame < 32 || o.stuckFrame > 65536) usage("--stuck-frame must be 32 to 65536 bytes");
  if (o.Has(Scenario::Store) && o.mode != Mode::Backend) usage("store needs backend mode (a store)");
  if (o.disconnectAt.empty()) o.disconnectAt.push_back(o.idleConns);
  std::sort(o.disconnectAt.begin(), o.disconnectAt.end());
  if (o.disconnectAt.front() == 0 || o.disconnectAt.back() > o.idleConns) usage("--disconnect-at sizes must be 1 to --idle-conns");
  if (o.threads == 0 || o.threads > 60) usage("--threads must be 1 to 60");
  if (o.duration <= 0 || o.connectTimeout <= 0 || o.warmup < 0) usage("times must be positive");
  return o;
}

}  // namespace bench::load
