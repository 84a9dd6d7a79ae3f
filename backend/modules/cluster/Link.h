#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/cluster/linkSecurity.h"
#include "platform/errors/Error.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace cluster {

/// Runs io until it runs out of work, on a thread of the cluster's own: a fault that escapes a
/// handler is logged ("fault: <thread>: ...", tag cluster), whatever was thrown, and the loop
/// goes on, so one failed step costs that step alone.
void RunReportingFaults(boost::asio::io_context& io, std::string_view thread);

/// How the node's one engine connection is made.
struct LinkOptions {
  std::vector<std::string> Urls;  ///< e.g. "nats://127.0.0.1:4222"; the client picks one at random, spreading the nodes over the engine's servers
  std::string Name;               ///< shown by the engine (/connz): the node's name
  LinkSecurity Security;          ///< TLS and credentials
  /// The prefix of the client's own reply subjects (the key-value bucket's requests), so that
  /// the engine's permissions need grant none outside the relay's subjects; "" = "_INBOX".
  std::string InboxPrefix;
  int DeliveryThreads = 2;        ///< the client's message delivery pool, shared by every subscription
  std::chrono::milliseconds Ping{1000};        ///< two unanswered pings drop the link
  /// Bounds each connect's handshake. While the client reconnects to a server that accepts but
  /// does not answer, Subscribe and Unsubscribe wait for its lock up to this long.
  std::chrono::milliseconds ConnectTimeout{500};
  std::chrono::milliseconds ReconnectWait{200};  ///< between two attempts on one server
  std::int64_t MaxBufferedBytes = 0;  ///< unsent bytes past which a publish is refused; 0 = no bound
};

/// What the link tells about itself. Each runs on the client's own callback thread, one at a
/// time and in order; none may block.
struct LinkEvents {
  std::function<void()> disconnected;  ///< the link dropped; the client reconnects by itself
  std::function<void()> reconnected;   ///< back, with every subscription re-sent
  std::function<void()> closed;        ///< closed for good (the Link is being destroyed)
  std::function<void(std::string)> asyncError;  ///< e.g. a subscription dropping messages (slow consumer)
};

/// One message as a subscription receives it; the views live for the handler's call only.
struct LinkMessage {
  std::string_view subject;
  std::string_view reply;
  std::string_view data;
  bool noResponders = false;  ///< the engine's 503 on a reply subject: nobody received the publish
};

/// The node's connection to the engine (core NATS), its socket driven by an io_context of its
/// own on a thread of its own. A publish from any thread only appends to the client's buffer and
/// asks that thread to write, so no caller ever waits on the socket. Handlers run on the client's
/// delivery threads, in order per subscription. The client reconnects for ever; while it is away
/// a publish is refused rather than kept, so nothing is delivered late after a reconnect.
class Link {
 public:
  using Handler = std::function<void(const LinkMessage&)>;
  using SubscriptionId = std::uint64_t;

  /// Connects, waiting for the first server's answer up to connectTimeout per URL: call it
  /// where waiting is allowed (start-up), never on an I/O thread.
  static errors::Result<std::unique_ptr<Link>> Connect(const LinkOptions& options, LinkEvents events = {});
  /// Unsubscribes everything, closes the connection, and returns once no handler or event
  /// callback of this link runs any more (each wait bounded).
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  /// Publishes payload on subject, with a reply subject when reply is not empty (for the
  /// engine's 503, the publisher must hold a subscription matching reply). Refused at once
  /// while the link is down or the client reconnecting (errors::Kind::ConnectionClosed), and
  /// past maxBufferedBytes (errors::Kind::QueueFull).
  errors::Error Publish(const std::string& subject, std::string_view payload, const std::string& reply = {});
  /// The same with subjects as NUL-terminated text (reply may be empty, never null).
  errors::Error PublishViews(std::string_view subject, std::string_view payload, std::string_view reply);
  /// Publishes payload on subject and waits, up to wait, for the first answer: its data, or
  /// nullopt when nobody answered (no subscriber, a time-out, the link down). It blocks: never
  /// on an I/O thread, the link's thread or a delivery thread.
  std::optional<std::string> Ask(const std::string& subject, std::string_view payload, std::chrono::milliseconds wait);
  /// Subscribes handler to subject (wildcards allowed). The subscription's interest reaches the
  /// engine in order with later publishes of this link; made while the link is down, it is sent
  /// when the link is back.
  errors::Result<SubscriptionId> Subscribe(const std::string& subject, Handler handler);
  /// Removes the interest at once; a handler call already under way may still finish.
  errors::Error Unsubscribe(SubscriptionId id);

  /// Whether the link is connected, as its last event said (never waits on the client).
  bool Up() const;
  /// Bytes published and not yet written to the socket. Takes the client's lock.
  std::int64_t Buffered() const;
  /// The connected server's max_payload.
  std::int64_t MaxPayload() const;
  /// When the engine last sent anything on the link's socket. The link's thread only.
  std::chrono::steady_clock::time_point LastAnswer() const;

  /// The link's own context, run by its thread: where the node keeps the state that only the
  /// link's events change (what it holds, its timers), so that it needs no lock.
  boost::asio::io_context& Context();
  /// The client's natsConnection, for what builds on it (the key-value bucket).
  void* Native();

  struct Impl;

 private:
  explicit Link(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cluster
