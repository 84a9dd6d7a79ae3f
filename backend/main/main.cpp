// The backend's start-up: configuration, logging and the store first, then the
// watcher, the web server, the ping task and last the minecraft server, whose
// end ends the process.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string_view>

#include "main/execWatcher.h"
#include "main/gracefulStop.h"
#include "modules/configs/orvSettingsConfig/orvSettingsConfig.h"
#include "modules/configs/serverConfig/serverConfig.h"
#include "modules/logger/logger.h"
#include "modules/mongo/mongo.h"
#include "platform/executors/executors.h"
#include "servers/admin/server.h"
#include "servers/minecraft/server.h"
#include "servers/web/server.h"
#include "servers/web/socketHub.h"

namespace {

/// Every page and game server holds a descriptor: allow as many as the hard limit does.
void raiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void initialise() {
  serverConfig::LoadServerConfig();
  if (serverConfig::Cfg.Debug) logger::SetLevel(logger::Level::Debug);
  orvSettingsConfig::LoadOrvSettingsConfig();
  logger::Init();
  mongo::InitDatabase();
}

void startMainPhase() {
  namespace asio = boost::asio;
  startup::StartExecWatcher();
  startup::StopGracefullyOnSignals();
  servers::web::RunServer();
  servers::admin::RunServer();
  asio::co_spawn(executors::Io(), servers::web::Test(), asio::detached);
  asio::co_spawn(executors::Io(), servers::minecraft::RunServer(), [](std::exception_ptr) {
    // A graceful stop ends the process itself, once the connections have closed.
    if (startup::Stopping()) return;
    // The minecraft listener has stopped: the process ends, whatever the other tasks are doing.
    std::fflush(stdout);
    logger::Flush();
    _exit(0);
  });
}

/// A fault that escaped one piece of work; the I/O thread that ran it goes on.
void reportFault(std::string_view what) { logger::Web.Error("fault:", what); }

}  // namespace

int main(int argc, char** argv, char** envp) {
  startup::CaptureStartCommand(argc, argv, envp);
  executors::OnUnhandledException(reportFault);
  executors::OnIoThread(logger::CollectLinesOfThisThread, logger::EndOfPass);
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFilesLimit();
  initialise();
  startMainPhase();
  executors::RunIo();
  // Only a graceful stop gets here.
  std::fflush(stdout);
  logger::Flush();
  _exit(0);
}
