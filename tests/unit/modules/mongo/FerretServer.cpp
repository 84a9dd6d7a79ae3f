#include "FerretServer.h"

#include "freePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

const std::string script = std::string(RELAY_SOURCE_DIR) + "/scripts/ferretdb.sh";

std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

/// Whether the process still runs; a zombie does not: the script's children are reaped by
/// whoever inherits them, which may take its time.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto end = line.rfind(") ");
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z' && line[end + 2] != 'X';
}

}  // namespace


std::unique_ptr<FerretServer> FerretServer::Start(const std::string& database, const std::string& user,
                                                  const std::string& password) {
  std::string dir = (std::filesystem::temp_directory_path() / "mongoTest.XXXXXX").string();
  if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
  const int port = FreePort();
  // Constructed before starting, so that a half-started server is stopped too.
  std::unique_ptr<FerretServer> server(new FerretServer(dir, port));
  const std::string command = shellQuoted(script) + " start " + shellQuoted(dir) + " " + std::to_string(port) + " " +
                              shellQuoted(database) + " " + shellQuoted(user) + " " + shellQuoted(password) + " >&2";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("ferretdb.sh start failed: " + dir);
  return server;
}

FerretServer::~FerretServer() {
  pid_t pid = 0;
  std::ifstream(dir_ + "/ferretdb.pid") >> pid;
  const std::string command = shellQuoted(script) + " stop " + shellQuoted(dir_);
  (void)std::system(command.c_str());
  // A graceful stop waits seconds for open client connections to time out, and the
  // data is thrown away anyway; the directory goes only once the process has let go of it.
  const auto exited = [pid](int tries) {
    for (int i = 0; i < tries; ++i) {
      if (!running(pid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !running(pid);
  };
  if (pid > 0 && !exited(10)) {
    ::kill(pid, SIGKILL);
    exited(100);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}
