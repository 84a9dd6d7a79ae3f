#pragma once

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/webSocket.h"

/// A connection that records what is written to it and plays back the reads it is given; when
/// those run out, a read fails as a dropped peer's does.
class FakeConnection : public ws::Connection {
 public:
  explicit FakeConnection(std::map<std::string, std::string> query = {}, std::map<std::string, std::string> cookies = {})
      : query_(std::move(query)), cookies_(std::move(cookies)) {}

  boost::asio::awaitable<ws::ReadResult> Read() override {
    if (throwOnRead) throw std::runtime_error("read fault");
    if (reads.empty()) co_return ws::ReadResult{0, "", errors::Error("websocket: close 1006 (abnormal closure)", 1006)};
    ws::ReadResult next = std::move(reads.front());
    reads.pop_front();
    co_return next;
  }
  errors::Error WriteBinary(std::string_view msg, ws::Share share = ws::Share::Whole,
                            const ws::ConnPtr& from = {}) override {
    (void)from;
    if (failWrites) return errors::Error(errors::Kind::ConnectionClosed, "write on closed connection");
    if (share == ws::Share::Half && refuseShared) return errors::Error(errors::Kind::OverShare, "over its share");
    written.emplace_back(msg);
    return errors::Error();
  }
  void CloseForPolicy(ws::LimitKind kind, std::string reason) override {
    policyCloses.push_back(std::move(reason));
    (void)kind;
  }
  void Close() override { ++closed; }
  std::string Cookie(std::string_view name) const override {
    if (throwOnCookie) throw std::runtime_error("cookie fault");
    return lookup(cookies_, name);
  }
  std::string Query(std::string_view name) const override { return lookup(query_, name); }
  std::string Describe() const override { return "fake"; }
  /// As if the connection ran on io's thread.
  void Place(boost::asio::io_context& io) { SetHome(io); }

  std::deque<ws::ReadResult> reads;  ///< what Read returns, in order
  std::vector<std::string> written;
  bool failWrites = false;
  bool refuseShared = false;                ///< a write with Share::Half is refused as over its share
  std::vector<std::string> policyCloses;    ///< the reasons CloseForPolicy was given
  bool throwOnRead = false;
  bool throwOnCookie = false;
  int closed = 0;

 private:
  static std::string lookup(const std::map<std::string, std::string>& m, std::string_view name) {
    auto it = m.find(std::string(name));
    return it == m.end() ? "" : it->second;
  }
  std::map<std::string, std::string> query_;
  std::map<std::string, std::string> cookies_;
};
