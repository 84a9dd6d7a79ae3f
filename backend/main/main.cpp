// The backend's start-up: configuration, logging and the store first, then the
// watcher, the web server, the ping task and last the minecraft server, whose
// end ends the process.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "main/execWatcher.h"
#include "main/gracefulStop.h"
#include "main/memoryTrim.h"
#include "modules/configs/orvSettingsConfig/orvSettingsConfig.h"
#include "modules/configs/serverConfig/serverConfig.h"
#include "modules/logger/logger.h"
#include "modules/mongo/mongo.h"
#include "platform/executors/executors.h"
#include "platform/http/App.h"
#include "serverCommunication/crossing.h"
#include "serverCommunication/pageDelivery.h"
#include "serverCommunication/webCommands.h"
#include "servers/admin/server.h"
#include "servers/limits.h"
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

/// With an engine named, the relay is one node of several; it cannot serve as one without it.
void joinCluster() {
  const auto& settings = serverConfig::Cfg.Cluster;
  if (!settings.Enabled()) return;
  const auto& s = serverConfig::Cfg.Servers;
  const auto biggest = std::max(s.WebServer.MaxMessageBytes, s.MinecraftServer.MaxMessageBytes);
  if (auto err = serverCommunication::StartCluster(settings, static_cast<std::size_t>(biggest))) {
    logger::Cluster.Error("cannot join the cluster:", err);
    executors::EndProcess(1);
  }
}

void initialise() {
  serverConfig::LoadServerConfig();
  if (serverConfig::Cfg.Debug) logger::SetLevel(logger::Level::Debug);
  orvSettingsConfig::LoadOrvSettingsConfig(serverConfig::Cfg.OrvSettingsConfigPath);
  serverCommunication::StartWebCommands(orvSettingsConfig::Cfg.VoiceWebCode);
  mongo::InitDatabase(serverConfig::Cfg.MongoDB, serverConfig::Millis(serverConfig::Cfg.Timeouts.StoreOperation));
  joinCluster();
}

/// The time bounds every listener shares, from timeouts:.
servers::ListenerTimes listenerTimes() {
  const auto& t = serverConfig::Cfg.Timeouts;
  return {serverConfig::Millis(t.WriteStall), serverConfig::Millis(t.RequestHead), serverConfig::Millis(t.KeepAliveIdle)};
}

/// The minecraft listener. When it stops, the process ends, whatever the other tasks are doing.
boost::asio::awaitable<void> serveGameServers() {
  co_await servers::minecraft::RunServer(serverConfig::Cfg.Servers.MinecraftServer, listenerTimes());
  // A graceful stop ends the process itself, once the connections have closed.
  if (!startup::Stopping()) executors::EndProcess(0);
}

void startMainPhase() {
  startup::StartExecWatcher();
  startup::StopGracefullyOnSignals(serverConfig::Millis(serverConfig::Cfg.Timeouts.ShutdownGrace));
  startup::StartMemoryTrim();
  servers::web::RunServer(serverConfig::Cfg.Servers.WebServer, serverConfig::Cfg.Servers.MinecraftServer.AccessKey,
                          serverConfig::Cfg.Debug, listenerTimes());
  servers::admin::RunServer(serverConfig::Cfg.Servers.AdminServer.Host, listenerTimes());
  const auto first = executors::Io().get_executor();
  executors::Spawn(first, servers::web::Test(), "ping task", executors::Ending::StopsService);
  executors::Spawn(first, serveGameServers(), "minecraft listener", executors::Ending::StopsService);
}

/// What the process writes before it ends on its own: standard output and the log's last lines.
void flushOutput() {
  std::fflush(stdout);
  logger::Flush();
}

/// A fault that escaped one piece of work; the I/O thread that ran it goes on.
void reportFault(std::string_view what) { logger::Web.Error("fault:", what); }

}  // namespace

int main(int argc, char** argv, char** envp) {
  startup::StartWithSmallThreadCaches(argv);
  startup::KeepLargeBlocksOutOfTheArenas();
  startup::CaptureStartCommand(argc, argv, envp);
  executors::OnUnhandledException(reportFault);
  executors::OnProcessEnd(flushOutput);
  executors::OnIoThread(logger::CollectLinesOfThisThread, logger::EndOfPass);
  executors::AddPassHooks(serverCommunication::DeliveryPassHooks());
  executors::AddPassHooks(http::WritePassHooks());
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFilesLimit();
  initialise();
  startMainPhase();
  executors::RunIo();
  // Only a graceful stop gets here.
  executors::EndProcess(0);
}
