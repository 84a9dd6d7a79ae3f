// baselineForwarder: the same relaying as the backend without its hub, store
// and logging, so the load tool can measure what the stack itself costs.
//   baselineForwarder --web HOST:PORT --mc HOST:PORT --ak KEY [--threads N]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "baseline/IoThreads.h"
#include "baseline/listener.h"
#include "baseline/Pairing.h"
#include "common/Address.h"
#include "common/cpus.h"

namespace {

namespace asio = boost::asio;
using namespace bench;

// The default of at least two threads gives each of main's two accept loops a context of its own.
// --threads 1 is still accepted: At(1) then wraps to context 0, which runs both.
struct Options {
  Address web;
  Address mc;
  std::string accessKey;
  unsigned threads = std::max(2u, UsableCpus());  // as the backend chooses its I/O threads
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "baselineForwarder: %s\nusage: baselineForwarder --web HOST:PORT --mc HOST:PORT --ak KEY [--threads N]\n",
               why);
  std::exit(2);
}

// Reads the arguments as pairs of option and value; anything wrong ends the process through usage,
// with status 2. A repeated option keeps its last value.
Options parse(int argc, char** argv) {
  Options o;
  bool haveWeb = false, haveMc = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Checked before the name, so a trailing word is reported as a missing value even when the
    // option is unknown.
    if (i + 1 >= argc) usage("missing value");
    std::string_view value = argv[++i];
    if (arg == "--web" || arg == "--mc") {
      auto address = ParseAddress(value);
      if (!address) usage("bad address");
      (arg == "--web" ? o.web : o.mc) = *address;
      (arg == "--web" ? haveWeb : haveMc) = true;
    } else if (arg == "--ak") {
      o.accessKey = value;
    } else if (arg == "--threads") {
      // atoi gives 0 for text that is not a number, and max lifts that and negatives to 1, so
      // "abc" and "-3" both give one thread; IoThreads cannot run without a context.
      o.threads = static_cast<unsigned>(std::max(1, std::atoi(std::string(value).c_str())));
    } else {
      usage("unknown option");
    }
  }
  if (!haveWeb || !haveMc) usage("--web and --mc are required");
  return o;
}

asio::ip::tcp::acceptor listen(asio::io_context& io, const Address& address, const char* name) {
  // An empty host listens on every IPv4 interface. Otherwise it must be an IPv4 literal:
  // make_address_v4 throws on a name, and main catches that.
  asio::ip::tcp::endpoint endpoint(
      address.host.empty() ? asio::ip::address_v4::any() : asio::ip::make_address_v4(address.host), address.port);
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol());
  // Set before bind, where it counts: a restart can then bind while old connections linger in
  // TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  std::printf("%s server listening on http://%s\n", name, address.Text().c_str());
  std::fflush(stdout);
  return acceptor;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Options options = parse(argc, argv);
  baseline::IoThreads threads(options.threads);
  baseline::Pairing pairing;
  baseline::Settings settings{options.accessKey};
  // Each listener accepts on a thread of its own; what it accepts goes round all of them.
  asio::io_context& webIo = threads.At(0);
  asio::io_context& mcIo = threads.At(1);
  // listen runs while the arguments are built, so a bad host or a busy port throws here, before
  // any thread runs; the loops themselves start only in Run.
  try {
    asio::co_spawn(webIo,
                   baseline::AcceptLoop(listen(webIo, options.web, "web"), threads, baseline::Listener::Web, settings,
                                        pairing),
                   baseline::TaskEnd{"web accept loop", true});
    asio::co_spawn(mcIo,
                   baseline::AcceptLoop(listen(mcIo, options.mc, "minecraft"), threads, baseline::Listener::Minecraft,
                                        settings, pairing),
                   baseline::TaskEnd{"minecraft accept loop", true});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "baselineForwarder: cannot listen: %s\n", e.what());
    return 1;
  }
  asio::signal_set signals(webIo, SIGINT, SIGTERM);
  // Runs on the main thread, which drives context 0. Stopping every context lets Run join its
  // threads and return, and the process ends with status 0.
  signals.async_wait([&threads](auto, int) { threads.Stop(); });
  threads.Run();
  return 0;
}
