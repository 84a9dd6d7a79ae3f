#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

/// A nats-server process of this test run on 127.0.0.1 (JetStream on), its log in a fresh
/// temporary directory; stopped by its PID and the directory removed when this is destroyed.
class NatsServer {
 public:
  /// Starts one on a free port and waits (at most 10 s) until it accepts; throws when it cannot.
  static std::unique_ptr<NatsServer> Start();
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  /// Stops the process (SIGTERM, then SIGKILL after 5 s) and reaps it.
  void Stop();
  /// SIGSTOP, and waits until it took effect: it keeps its connections and answers nothing.
  void Freeze();
  /// SIGKILL, and reaps it: its clients see their connections reset.
  void Kill();
  /// Starts it again on the same port; throws when it cannot.
  void Restart();
  /// The same, its JetStream store lost: it comes back without any bucket.
  void RestartWithoutStore();

  int Port() const { return port_; }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  bool Running() const { return pid_ > 0; }

 private:
  NatsServer(std::string dir, int port) : dir_(std::move(dir)), port_(port) {}
  void spawn();

  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};
