/*
 * Takes the place of a WebSocket in the routing tests: frames that handlers write are kept whole,
 * in call order, in written, and setting failWrites turns later writes into errors.
 */
#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <string>
#include <vector>

#include "platform/http/WebSocket.h"

/// A connection that records what is written to it; reading is not used by the routers.
class FakeConnection : public ws::Connection {
 public:
  explicit FakeConnection(std::map<std::string, std::string> query = {}) : query_(std::move(query)) {}

  boost::asio::awaitable<ws::ReadResult> Read() override { co_return ws::ReadResult{0, "", errors::Error("fake"), 0}; }
  errors::Error WriteBinary(std::string msg) override {
    // A failed write records nothing, so written holds just the frames that were accepted.
    if (failWrites) return errors::Error("write on closed connection");
    written.push_back(std::move(msg));
    return errors::Error();
  }
  void Close() override {}
  std::string Cookie(std::string_view) const override { return ""; }
  std::string Query(std::string_view name) const override {
    // The map has no string_view lookup, so the name is copied first; an absent name reads as
    // empty.
    auto it = query_.find(std::string(name));
    return it == query_.end() ? "" : it->second;
  }
  std::string Describe() const override { return "fake"; }

  std::vector<std::string> written;
  bool failWrites = false;

 private:
  std::map<std::string, std::string> query_;
};
