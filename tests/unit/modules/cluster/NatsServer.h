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
  /// The same, speaking TLS only, with a certificate of its own for "localhost" and 127.0.0.1
  /// (made with Debian's openssl in its directory), which CaFile() names for its clients to trust.
  static std::unique_ptr<NatsServer> StartTls();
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
  std::string Url() const { return std::string(tls_ ? "tls" : "nats") + "://127.0.0.1:" + std::to_string(port_); }
  /// The certificate a client of a TLS server trusts; "" for a plain one.
  std::string CaFile() const { return tls_ ? dir_ + "/cert.pem" : ""; }
  bool Running() const { return pid_ > 0; }

 private:
  NatsServer(std::string dir, int port, bool tls) : dir_(std::move(dir)), port_(port), tls_(tls) {}
  static std::unique_ptr<NatsServer> start(bool tls);
  void makeCertificate();
  void spawn();

  std::string dir_;
  int port_;
  bool tls_;
  pid_t pid_ = -1;
};
