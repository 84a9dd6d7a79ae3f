#include "servers/admin/server.h"

#include <boost/asio/io_context.hpp>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "modules/logger/logger.h"
#include "modules/mongo/mongo.h"
#include "modules/mongo/storeMetrics.h"
#include "platform/executors/executors.h"
#include "platform/http/App.h"
#include "platform/metrics/metrics.h"
#include "routers/api/v1/login/login.h"
#include "serverCommunication/crossing.h"
#include "serverCommunication/waitingCommands.h"
#include "servers/limits.h"
#include "servers/minecraft/server.h"
#include "servers/serverMetrics.h"
#include "servers/web/admission.h"
#include "servers/web/server.h"

namespace servers::admin {

namespace asio = boost::asio;

namespace {

constexpr auto pingLimit = std::chrono::milliseconds(1000);
constexpr auto processReadLimit = std::chrono::milliseconds(1000);

asio::awaitable<void> healthz(http::Context& ctx) {
  ctx.SendStatus(200);
  co_return;
}

asio::awaitable<void> readyz(http::Context& ctx) {
  std::string reasons;
  if (!web::Listening()) reasons += "the web listener is not listening\n";
  if (!minecraft::Listening()) reasons += "the minecraft listener is not listening\n";
  if (auto err = co_await mongo::Ping(pingLimit)) reasons += "store: " + err.Text() + "\n";
  reasons += serverCommunication::ClusterNotReady();
  if (reasons.empty())
    ctx.SendStatus(200);
  else
    ctx.Send(503, std::move(reasons));
}

/// The process's resident memory in bytes, from /proc/self/statm.
double residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  double n = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n - 1;  // the directory being read
}

/// The process's own figures. Listing /proc/self/fd takes about 12 ms at 10,000 descriptors,
/// so they are read on the blocking pool, not on the I/O thread that serves the scrape.
struct ProcessFigures {
  double resident = 0;
  double descriptors = 0;
};

asio::awaitable<void> metricsPage(http::Context& ctx) {
  auto process = std::make_shared<ProcessFigures>();
  // Named, not written inside the co_await expression: GCC 12 destroys a capturing lambda there twice.
  std::function<void()> read = [process] {
    process->resident = residentBytes();
    process->descriptors = openDescriptors();
  };
  const bool haveProcess = co_await executors::RunBlockingFor(std::move(read), processReadLimit);
  std::string out;
  servers::WriteMetrics(out);
  api::v1::login::WriteMetrics(out);
  servers::web::WriteAdmissionMetrics(out);
  mongo::WriteMetrics(out);
  executors::WriteMetrics(out);
  serverCommunication::WriteMetrics(out);
  serverCommunication::WriteClusterMetrics(out);
  logger::WriteMetrics(out);
  if (haveProcess) {
    metrics::WriteFamily(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    metrics::WriteSample(out, "process_resident_memory_bytes", {}, process->resident);
    metrics::WriteFamily(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    metrics::WriteSample(out, "process_open_fds", {}, process->descriptors);
  }
  ctx.Send(200, std::move(out), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace

void RunServer(const std::string& host, const ListenerTimes& times) {
  if (host.empty()) return;
  auto app = std::make_shared<http::App>("admin");
  app->Configure(HttpSettings(times, logger::Web));
  app->Get("/healthz", healthz);
  app->Get("/readyz", readyz);
  app->Get("/metrics", metricsPage);
  // When it cannot listen, a warning, and the process runs on without it; a fault in its accept
  // loop ends the process, as any listener's does.
  executors::Spawn(
      executors::Io().get_executor(),
      [app, host]() -> asio::awaitable<void> {
        if (auto err = co_await app->Listen(host)) logger::Web.Warning("admin listener:", err);
      },
      "admin listener", executors::Ending::StopsService);
}

}  // namespace servers::admin
