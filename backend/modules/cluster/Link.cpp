#include "modules/cluster/Link.h"

#include <nats/nats.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "modules/cluster/asioEventLoop.h"
#include "modules/cluster/secureLink.h"
#include "modules/logger/logger.h"
#include "platform/executors/executors.h"

namespace cluster {
namespace {

namespace asio = boost::asio;

constexpr auto callbacksBound = std::chrono::seconds(5);
constexpr std::int64_t reconnectJitterMs = 50;  // plain and TLS alike

// The client keeps its last error per thread, so this must run on the thread whose call failed,
// before another client call. The detail is added only when the text does not hold it already.
errors::Error natsError(std::string_view what, natsStatus s) {
  std::string text = "cluster link: " + std::string(what) + ": " + natsStatus_GetText(s);
  const char* last = nats_GetLastError(nullptr);
  if (last != nullptr && *last != '\0' && text.find(last) == std::string::npos) text += std::string(" (") + last + ")";
  return errors::Error(text);
}

/// A publish while the link is down: nothing is kept for the reconnect.
errors::Error refusedWhileDown(std::string_view subject) {
  return errors::Error(errors::Kind::ConnectionClosed, "cluster link: down, publish to " + std::string(subject) + " refused");
}

std::string joined(const std::vector<std::string>& urls) {
  std::string out;
  for (const auto& u : urls) out += (out.empty() ? "" : ", ") + u;
  return out;
}

}  // namespace

/// A subscription's handler, owned by the client's completion callback: freed once the
/// subscription is closed and its last handler call has returned.
struct Subscription {
  // Not owned; the destructor waits for handlersAlive to reach 0 because onMessage and onComplete
  // still go through this pointer.
  Link::Impl* impl;
  Link::Handler handler;
};

struct Link::Impl {
  asio::io_context io{1};
  detail::AsioLoop loop{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  natsConnection* nc = nullptr;
  LinkEvents events;
  std::int64_t maxBuffered = 0;
  /// An upper bound on the client's unsent bytes without its lock: the last figure read from the
  /// client plus every byte published since (with its protocol line). Only when the bound says
  /// the limit may be passed is the client asked again, under its lock.
  std::atomic<std::int64_t> bufferedSeen{0};
  std::atomic<std::int64_t> publishedSince{0};
  /// Kept from the client's callbacks rather than asked of the client: while it reconnects, its
  /// reconnect thread holds the connection's lock through each attempt's handshake (up to the
  /// connect timeout), and a publish that asked would wait that long.
  std::atomic<bool> up{false};

  std::mutex mu;  // guards what follows
  std::condition_variable changed;
  std::unordered_map<SubscriptionId, natsSubscription*> subscriptions;
  SubscriptionId nextId = 1;
  int handlersAlive = 0;  ///< Subscription objects not yet freed
  bool closedSeen = false;

  void startThread() {
    work.emplace(io.get_executor());
    thread = std::thread([this] { RunReportingFaults(io, "cluster link thread"); });
  }

  /// Lets the thread finish what is posted (the detach among it) and end.
  void stopThread() {
    if (!thread.joinable()) return;
    work.reset();
    // Posted rather than called directly, so that handlers queued earlier run first. The stop also
    // ends run() when a socket wait is still outstanding.
    asio::post(io, [this] { io.stop(); });
    thread.join();
  }

  template <class F>
  void report(const char* what, F&& call) noexcept {
    try {
      call();
    } catch (...) {
      logger::Cluster.Error("fault: cluster link:", what, "callback:", executors::WhatOf(std::current_exception()));
    }
  }

  static void onDisconnected(natsConnection*, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    // Cleared before the event is reported, so a callback that asks Up() already sees the link as
    // down.
    self->up.store(false);
    if (self->events.disconnected) self->report("disconnected", self->events.disconnected);
  }
  static void onReconnected(natsConnection*, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    self->up.store(true);
    if (self->events.reconnected) self->report("reconnected", self->events.reconnected);
  }
  static void onClosed(natsConnection*, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    self->up.store(false);
    if (self->events.closed) self->report("closed", self->events.closed);
    // Taken only after the closed event has returned, so closedSeen also means that this callback
    // is finished. Notifying with mu held keeps the destructor from going on before notify_all is
    // done.
    std::lock_guard lock(self->mu);
    self->closedSeen = true;
    self->changed.notify_all();
  }
  static void onError(natsConnection*, natsSubscription* sub, natsStatus s, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    if (!self->events.asyncError) return;
    std::string text = natsStatus_GetText(s);
    if (sub != nullptr) {
      const char* subject = natsSubscription_GetSubject(sub);
      if (subject != nullptr) text += std::string(" on ") + subject;
    }
    self->report("async error", [&] { self->events.asyncError(text); });
  }
  static void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* sub = static_cast<Subscription*>(closure);
    const char* reply = natsMsg_GetReply(msg);
    // The reply and payload views point into msg, so it is destroyed only after the handler has
    // returned. A missing reply becomes an empty view, since a string_view cannot be built from
    // null.
    LinkMessage view{natsMsg_GetSubject(msg), reply != nullptr ? std::string_view(reply) : std::string_view(),
                     std::string_view(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))),
                     natsMsg_IsNoResponders(msg)};
    sub->impl->report("message", [&] { sub->handler(view); });
    natsMsg_Destroy(msg);
  }
  static void onComplete(void* closure) {
    auto* sub = static_cast<Subscription*>(closure);
    Impl* self = sub->impl;
    // The handler and whatever it captured are freed before the count drops, so a count of 0 means
    // that no handler's destructor is still running. That is why impl is copied out first.
    delete sub;
    std::lock_guard lock(self->mu);
    --self->handlersAlive;
    self->changed.notify_all();
  }

  errors::Error configure(natsOptions* opts, const LinkOptions& o) {
    loop.SetTls(o.Security.Tls);
    std::vector<const char*> urls;
    for (const auto& u : o.Urls) urls.push_back(u.c_str());
    const struct {
      const char* what;
      natsStatus status;
    } steps[] = {
        {"servers", natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()))},
        {"name", natsOptions_SetName(opts, o.Name.c_str())},
        {"inbox prefix", o.InboxPrefix.empty() ? NATS_OK : natsOptions_SetCustomInboxPrefix(opts, o.InboxPrefix.c_str())},
        // Without it every publish waits for the client's flusher, which batches for 1 ms.
        {"send asap", natsOptions_SetSendAsap(opts, true)},
        // A delivery thread per subscription would be a thread per page.
        {"global delivery", natsOptions_UseGlobalMessageDelivery(opts, true)},
        {"delivery pool", nats_SetMessageDeliveryPoolSize(o.DeliveryThreads)},
        {"allow reconnect", natsOptions_SetAllowReconnect(opts, true)},
        {"max reconnect", natsOptions_SetMaxReconnect(opts, INT_MAX)},
        {"reconnect wait", natsOptions_SetReconnectWait(opts, o.ReconnectWait.count())},
        // The library adds a random wait of up to 1 s to each reconnect over TLS (100 ms plain),
        // against a crowd of clients returning at once; a node's link that blipped for 0.3 s then
        // came back after fence_after and the node fenced. A few nodes are no crowd.
        {"reconnect jitter", natsOptions_SetReconnectJitter(opts, reconnectJitterMs, reconnectJitterMs)},
        // Nothing is kept while the link is away: a frame delivered seconds late, after its
        // destination moved, is worse than one refused now.
        {"reconnect buffer", natsOptions_SetReconnectBufSize(opts, 0)},
        {"ping interval", natsOptions_SetPingInterval(opts, o.Ping.count())},
        {"max pings out", natsOptions_SetMaxPingsOut(opts, 2)},
        {"timeout", natsOptions_SetTimeout(opts, o.ConnectTimeout.count())},
        {"disconnected callback", natsOptions_SetDisconnectedCB(opts, onDisconnected, this)},
        {"reconnected callback", natsOptions_SetReconnectedCB(opts, onReconnected, this)},
        {"closed callback", natsOptions_SetClosedCB(opts, onClosed, this)},
        {"error handler", natsOptions_SetErrorHandler(opts, onError, this)},
        {"event loop", detail::UseAsioEventLoop(opts, loop)},
    };
    for (const auto& step : steps)
      if (step.status != NATS_OK) return natsError(std::string("option ") + step.what, step.status);
    // A write the engine does not take within a ping interval: the link is as good as down.
    return detail::SetSecurityOptions(opts, o.Security, o.Ping);
  }

  /// Waits, bounded, until pred holds; says whether it did.
  template <class P>
  bool waitFor(P pred) {
    // pred runs with mu held, so it may read the guarded fields but must not lock mu itself.
    std::unique_lock lock(mu);
    return changed.wait_for(lock, callbacksBound, pred);
  }
};

void RunReportingFaults(asio::io_context& io, std::string_view thread) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      logger::Cluster.Error(std::string("fault: ") + std::string(thread) + ":",
                            executors::WhatOf(std::current_exception()));
    }
  }
}

Link::Link(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

errors::Result<std::unique_ptr<Link>> Link::Connect(const LinkOptions& options, LinkEvents events) {
  if (options.Urls.empty()) return {nullptr, errors::Error("cluster link: no engine URL")};
  auto impl = std::make_unique<Impl>();
  impl->events = std::move(events);
  impl->maxBuffered = options.MaxBufferedBytes;

  // Before anything opens the library with its defaults: without spinning on its locks. The
  // client's locks are taken by the I/O threads, the link thread and the delivery threads at
  // once, and on a node of two or four cores a spinning waiter takes the core the holder needs.
  static const natsStatus opened = nats_Open(0);
  if (opened != NATS_OK) return {nullptr, natsError("open the library", opened)};
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s != NATS_OK) return {nullptr, natsError("options", s)};
  errors::Error err = impl->configure(opts, options);
  if (err) {
    natsOptions_Destroy(opts);
    return {nullptr, err};
  }
  // The first attach posts to the link thread, so it runs before the connect.
  impl->startThread();
  s = natsConnection_Connect(&impl->nc, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    // Read before anything else on this thread can set the client's last error.
    errors::Error failed = detail::ConnectFailure(s, options.Security, joined(options.Urls));
    impl->stopThread();
    return {nullptr, failed};
  }
  impl->up.store(true);
  return {std::unique_ptr<Link>(new Link(std::move(impl))), errors::Error()};
}

Link::~Link() {
  Impl& impl = *impl_;
  std::vector<natsSubscription*> all;
  {
    std::lock_guard lock(impl.mu);
    for (auto& [id, sub] : impl.subscriptions) all.push_back(sub);
    impl.subscriptions.clear();
  }
  for (natsSubscription* sub : all) {
    (void)natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }
  impl.loop.StopWatching();
  natsConnection_Close(impl.nc);
  if (!impl.waitFor([&] { return impl.handlersAlive == 0 && impl.closedSeen; }))
    logger::Cluster.Error("cluster link: callbacks still running", callbacksBound.count(), "s after the close");
  impl.stopThread();
  natsConnection_Destroy(impl.nc);
}

errors::Error Link::Publish(const std::string& subject, std::string_view payload, const std::string& reply) {
  return PublishViews(subject, payload, reply);
}

errors::Error Link::PublishViews(std::string_view subject, std::string_view payload, std::string_view reply) {
  // Both views end where a NUL follows in their storage: the client takes C strings.
  if (!impl_->up.load()) return refusedWhileDown(subject);
  const int size = static_cast<int>(payload.size());
  if (impl_->maxBuffered > 0 && impl_->bufferedSeen.load(std::memory_order_relaxed) +
                                        impl_->publishedSince.load(std::memory_order_relaxed) >
                                    impl_->maxBuffered) {
    // Read what is counted before asking the client: every publish counted by then is in its
    // figure, and one counted after stays counted, so the sum stays an upper bound.
    const std::int64_t counted = impl_->publishedSince.load();
    const int buffered = natsConnection_Buffered(impl_->nc);
    impl_->bufferedSeen.store(buffered);
    impl_->publishedSince.fetch_sub(counted);
    if (buffered > impl_->maxBuffered)
      return errors::Error(errors::Kind::QueueFull, "cluster link: " + std::to_string(buffered) +
                                                        " bytes unsent, past the bound of " +
                                                        std::to_string(impl_->maxBuffered));
  }
  const natsStatus s = reply.empty() ? natsConnection_Publish(impl_->nc, subject.data(), payload.data(), size)
                                     : natsConnection_PublishRequest(impl_->nc, subject.data(), reply.data(),
                                                                     payload.data(), size);
  if (s == NATS_OK) {
    // "PUB <subject> <reply> <size>\r\n<payload>\r\n": the line's fixed part is under 32 bytes.
    if (impl_->maxBuffered > 0)
      impl_->publishedSince.fetch_add(static_cast<std::int64_t>(subject.size() + reply.size() + payload.size()) + 32,
                                      std::memory_order_relaxed);
    return errors::Error();
  }
  // The client is reconnecting (it keeps nothing meanwhile), before its disconnection reached up.
  if (s == NATS_INSUFFICIENT_BUFFER) return refusedWhileDown(subject);
  return natsError("publish to " + std::string(subject), s);
}

std::optional<std::string> Link::Ask(const std::string& subject, std::string_view payload,
                                     std::chrono::milliseconds wait) {
  if (!impl_->up.load()) return std::nullopt;
  natsMsg* reply = nullptr;
  const natsStatus s = natsConnection_Request(&reply, impl_->nc, subject.c_str(), payload.data(),
                                              static_cast<int>(payload.size()), wait.count());
  if (s != NATS_OK) return std::nullopt;  // no responders, a time-out or the link gone: nobody answered
  std::string data(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  return data;
}

errors::Result<Link::SubscriptionId> Link::Subscribe(const std::string& subject, Handler handler) {
  Impl& impl = *impl_;
  auto* closure = new Subscription{&impl, std::move(handler)};
  natsSubscription* sub = nullptr;
  natsStatus s = natsConnection_Subscribe(&sub, impl.nc, subject.c_str(), Impl::onMessage, closure);
  if (s != NATS_OK) {
    // No subscription was made, so nothing else holds closure.
    delete closure;
    return {0, natsError("subscribe to " + subject, s)};
  }
  {
    // Counted before the callback is installed, because onComplete may run as soon as it is set
    // and would otherwise take the count below 0.
    std::lock_guard lock(impl.mu);
    ++impl.handlersAlive;
  }
  s = natsSubscription_SetOnCompleteCB(sub, Impl::onComplete, closure);
  if (s != NATS_OK) {
    // Without the completion callback nothing says when the handler is done with closure:
    // the interest goes, and closure stays for the life of the process.
    (void)natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    std::lock_guard lock(impl.mu);
    // onComplete will not run for this one; left counted, it would make the destructor wait out
    // the full bound.
    --impl.handlersAlive;
    return {0, natsError("subscribe to " + subject + " (completion callback)", s)};
  }
  std::lock_guard lock(impl.mu);
  // Ids start at 1, which leaves 0 for the failure results above.
  const SubscriptionId id = impl.nextId++;
  impl.subscriptions.emplace(id, sub);
  return {id, errors::Error()};
}

// Erasing the entry under the lock makes one caller the owner of the handle, so a second call with
// the same id gets an error instead of destroying it twice. A handler call may still be running
// when this returns; its object lives until onComplete.
errors::Error Link::Unsubscribe(SubscriptionId id) {
  natsSubscription* sub = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->subscriptions.find(id);
    if (it == impl_->subscriptions.end())
      return errors::Error("cluster link: no subscription " + std::to_string(id));
    sub = it->second;
    impl_->subscriptions.erase(it);
  }
  const natsStatus s = natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  // While the link is down the interest is gone anyway, and the client does not re-send it.
  if (s != NATS_OK && s != NATS_CONNECTION_CLOSED) return natsError("unsubscribe", s);
  return errors::Error();
}

bool Link::Up() const { return impl_->up.load(); }

// Asks the client and so needs the connection's lock, unlike Up, which reads only the flag.
std::int64_t Link::Buffered() const { return natsConnection_Buffered(impl_->nc); }

std::int64_t Link::MaxPayload() const { return natsConnection_GetMaxPayload(impl_->nc); }

std::chrono::steady_clock::time_point Link::LastAnswer() const { return impl_->loop.LastRead(); }

asio::io_context& Link::Context() { return impl_->io; }

void* Link::Native() { return impl_->nc; }

}  // namespace cluster
