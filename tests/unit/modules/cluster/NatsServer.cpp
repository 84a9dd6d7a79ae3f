#include "NatsServer.h"

#include "freePort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

/// Debian installs it under /usr/sbin; a PATH entry comes first.
std::string serverBinary() {
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    std::size_t start = 0;
    while (start <= p.size()) {
      std::size_t colon = p.find(':', start);
      if (colon == std::string::npos) colon = p.size();
      const std::string candidate = p.substr(start, colon - start) + "/nats-server";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = colon + 1;
    }
  }
  for (const char* candidate : {"/usr/sbin/nats-server", "/usr/bin/nats-server"})
    if (::access(candidate, X_OK) == 0) return candidate;
  throw std::runtime_error("nats-server not found (scripts/setup.sh installs it)");
}


/// Starts args[0] (an absolute path, or looked up in PATH) with its output appended to log: its
/// pid, or -1 when it cannot start.
pid_t spawnLogged(std::vector<std::string> args, const std::string& log) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  return rc == 0 ? pid : -1;
}

/// Runs a program to its end with its output in log; throws when it fails.
void run(std::vector<std::string> args, const std::string& log) {
  const pid_t pid = spawnLogged(args, log);
  if (pid < 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args[0] + " failed; see " + log);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<NatsServer> NatsServer::Start() { return start(false); }

std::unique_ptr<NatsServer> NatsServer::StartTls() { return start(true); }

std::unique_ptr<NatsServer> NatsServer::start(bool tls) {
  std::string dir = (std::filesystem::temp_directory_path() / "natsTest.XXXXXX").string();
  if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
  // Constructed before spawning, so that a half-started server is stopped too.
  std::unique_ptr<NatsServer> server(new NatsServer(dir, FreePort(), tls));
  if (tls) server->makeCertificate();
  server->spawn();
  return server;
}

void NatsServer::makeCertificate() {
  // Self-signed, so that it is its own CA for the client; a day is longer than any test.
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir_ + "/key.pem", "-out", dir_ + "/cert.pem", "-days", "1", "-subj", "/CN=localhost", "-addext",
       "subjectAltName=DNS:localhost,IP:127.0.0.1"},
      dir_ + "/openssl.log");
}

void NatsServer::spawn() {
  const std::string binary = serverBinary();
  const std::string port = std::to_string(port_);
  const std::string log = dir_ + "/nats.log";
  // JetStream on, its store beside the log, for the tests of the key-value bucket.
  std::vector<std::string> args = {binary, "-a", "127.0.0.1", "-p", port, "-js", "-sd", dir_ + "/js"};
  if (tls_) args.insert(args.end(), {"--tls", "--tlscert", dir_ + "/cert.pem", "--tlskey", dir_ + "/key.pem"});
  pid_ = spawnLogged(args, log);
  if (pid_ < 0) throw std::runtime_error("cannot start " + binary);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!accepts(port_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("nats-server exited at start; see " + log);
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("nats-server not up in 10 s; see " + log);
    std::this_thread::sleep_for(10ms);
  }
}

void NatsServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);  // a frozen server takes its SIGTERM only once it runs again
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

void NatsServer::Freeze() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  // The signal is sent, not yet taken: waits (at most 1 s) until the process is stopped.
  const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(stat);
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return;
    std::this_thread::sleep_for(1ms);
  }
}

void NatsServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void NatsServer::Restart() {
  Stop();
  spawn();
}

void NatsServer::RestartWithoutStore() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_ + "/js", ignored);
  spawn();
}

NatsServer::~NatsServer() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}
