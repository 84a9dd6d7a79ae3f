#pragma once

#include <memory>
#include <string>

#include "FerretServer.h"
#include "Seeder.h"

/// The FerretDB that the store tests share: InitDatabase has run on it.
struct SharedStore {
  std::string database;
  std::string user;
  std::string password;
  std::unique_ptr<FerretServer> server;
  std::unique_ptr<Seeder> seeder;
};

/// Started by the first test that asks for it, stopped by the global environment at the end.
/// Started lazily because a death test's child process runs the environments again:
/// children that never ask for the store start no server they could not stop.
const SharedStore& Shared();
