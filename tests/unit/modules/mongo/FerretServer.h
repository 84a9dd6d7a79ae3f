#pragma once

#include "freePort.h"

#include <memory>
#include <string>

/// A FerretDB process of this test run on 127.0.0.1, with its data in a fresh temporary
/// directory; stopped and its directory removed when this is destroyed.
class FerretServer {
 public:
  /// Starts one on a free port with the given database and user; throws when it cannot.
  static std::unique_ptr<FerretServer> Start(const std::string& database, const std::string& user,
                                             const std::string& password);
  ~FerretServer();
  FerretServer(const FerretServer&) = delete;
  FerretServer& operator=(const FerretServer&) = delete;

  int Port() const { return port_; }

 private:
  FerretServer(std::string dir, int port) : dir_(std::move(dir)), port_(port) {}

  std::string dir_;
  int port_;
};

