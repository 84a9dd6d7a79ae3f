// glibc's allocator gives every thread that allocates an arena of its own (about 40 here: the I/O
// threads, the store's lanes, the engine client's threads), and an arena keeps the pages it freed
// for the thread's next allocations. A burst of connections (pages reconnecting after a fence, a
// crowd that moves between nodes) raises each arena to its own high-water mark, and the freed
// memory stays resident for good: after a few faults a node holds megabytes it no longer uses.
// `malloc_trim` returns the free pages of every arena; run once a second, off the I/O threads, it
// costs a few system calls when there is nothing to return.
//
// What it cannot return is a page that a small block still in use shares with freed ones. Each
// WebSocket connection allocates a few blocks of 18-36 KiB (its stream and the buffers of its
// handshake), and a storm of them, interleaved with small blocks that live on, left the arenas
// fragmented: a fault soak's node ended 10-13 % above its start with its live heap back where it
// was (heaptrack: 0.2 MB more in use). Blocks of 16 KiB or more are mapped on their own instead,
// and go back to the system when freed (5-9 % in the same soak): a connection's open and close
// cost a few more system calls, and a frame that large one mapping of its own.
//
// What still stayed (a soak's node 7-10 % above its start, its file-backed pages unchanged, the
// growth spread over all ~40 arenas and no smaller with them bounded to 4 or 19) were mostly the
// threads' caches of freed blocks: glibc keeps up to 7 freed blocks of each size up to 1 KiB per
// thread, which the arenas count as in use, so `malloc_trim` can return neither them nor the
// pages they sit on. A storm leaves each of the ~45 threads holding a few dozen blocks spread
// over the pages it used, and a thread that idles afterwards (a store lane, the engine client's)
// keeps them until the next one. Without the caches the same soak ended 4-6 % above its start,
// but every small allocation then takes its arena's lock (5-18 % more CPU per relayed frame);
// with one block of each size per thread, 4-7 %, at no cost the bench could tell from its noise
// (a thread's frees and allocations mostly alternate, which one block serves). Only the
// environment at start can size them, so a process started without that setting replaces itself
// once with it.

#include "main/memoryTrim.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "modules/logger/logger.h"
#include "platform/executors/executors.h"

namespace startup {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto trimEvery = 1s;
constexpr auto trimLimit = 1s;  // a trim waits for each arena's lock; one that takes longer is left

asio::awaitable<void> trimForever() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool warned = false;
  for (;;) {
    timer.expires_after(trimEvery);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const bool done = co_await executors::RunBlockingFor([] { ::malloc_trim(0); }, trimLimit);
    // A refused trim (the general lane full of metrics scrapes) is tried again a second later.
    if (!done && !warned) logger::Web.Warning("memory trim: the general lane did not take it; trying every second");
    warned = warned || !done;
  }
}

constexpr int ownMappingFrom = 16 * 1024;

constexpr std::string_view tunablesVariable = "GLIBC_TUNABLES";
constexpr std::string_view threadCacheTunable = "glibc.malloc.tcache_count";
constexpr std::string_view smallThreadCaches = "glibc.malloc.tcache_count=1";

/// The tunables with the thread caches cut to one block of each size, or nothing when the start already chose
/// their size (an operator's setting is kept).
std::optional<std::string> tunablesWithSmallThreadCaches(const char* current) {
  const std::string_view now = current != nullptr ? current : "";
  if (now.find(threadCacheTunable) != std::string_view::npos) return std::nullopt;
  if (now.empty()) return std::string(smallThreadCaches);
  return std::string(now) + ":" + std::string(smallThreadCaches);
}

}  // namespace

void StartWithSmallThreadCaches(char** argv) {
  // A set-user-ID start has its tunables filtered by the loader: it would come back without them.
  if (::getauxval(AT_SECURE) != 0) return;
  const auto tunables = tunablesWithSmallThreadCaches(std::getenv(tunablesVariable.data()));
  if (!tunables) return;
  // Either way, still here: the process goes on with the caches, and says why.
  if (::setenv(tunablesVariable.data(), tunables->c_str(), 1) == 0) ::execv("/proc/self/exe", argv);
  const int err = errno;
  logger::Web.Warning("memory: cannot start again with small thread caches of freed blocks:", std::strerror(err));
}

void KeepLargeBlocksOutOfTheArenas() {
  // A fixed threshold also turns off glibc's own, which rises to the largest block freed so far.
  if (::mallopt(M_MMAP_THRESHOLD, ownMappingFrom) != 1)
    logger::Web.Warning("memory: the allocator refused a mapping threshold of", ownMappingFrom, "bytes");
}

void StartMemoryTrim() {
  executors::Spawn(executors::Io().get_executor(), trimForever(), "memory trim", executors::Ending::TaskOnly);
}

}  // namespace startup
