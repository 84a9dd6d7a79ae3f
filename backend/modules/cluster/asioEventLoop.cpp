#include "modules/cluster/asioEventLoop.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>

#include "modules/logger/logger.h"

namespace cluster::detail {

namespace asio = boost::asio;

/// One connection's socket on the io_context. The client calls in from any thread, often under
/// its connection lock, so those entry points only store a flag and post; everything else runs
/// on the io_context's thread.
///
/// The client expects level-triggered readiness (its shipped adapters are libuv's and
/// libevent's): it reads at most 32 KiB per read event and leaves the rest for the next one.
/// Asio's epoll reactor is edge-triggered, but starting a wait re-arms the descriptor
/// (EPOLL_CTL_MOD in epoll_reactor::start_op), so a wait begun while bytes are already there
/// completes at once. A write is tried at once when asked for, since the socket takes it far
/// more often than not; only a write the socket did not take waits for writability.
///
/// Over TLS the client's read does not return to the loop when the socket has too little for a
/// record: it waits in poll() for the rest, on the loop's thread, for as long as the engine sends
/// nothing more (only a plain read returns at once). So on a TLS connection the loop asks the
/// client to read only when the socket holds a whole record (or its end): a readiness that finds
/// nothing (an edge already read) waits again.
///
/// A record cut short is waited for with the socket's low-water mark (SO_RCVLOWAT) at the
/// record's length, because the kernel may be unable to hold the whole record: one that came in
/// many small segments can fill the socket's receive memory with a part of it, the window
/// closes, and the engine cannot send the rest until the part is read. A loop that waited for
/// the whole record then waited until the link dropped. Linux reports a socket readable below
/// its mark exactly then (receive memory nearly full, or no room in the window for another
/// segment; the kernel's own TLS reads a record cut short on the same sign), as it does for the
/// record whole and for the socket's end. So a readiness with the record still cut short has the
/// client read the part: what held the rest back is this socket's want of room, which that read
/// gives back, and the rest follows at once. Were the engine to stop in that very moment, the
/// client's read would wait for it until its pings go unanswered and it shuts the socket down,
/// as for any engine that stops answering.
class Watch {
 public:
  Watch(AsioLoop& loop, natsConnection* nc) : loop_(loop), io_(loop.Io()), nc_(nc), tls_(loop.Tls()) {}

  std::shared_ptr<Watch> self;  ///< held from the first attach until the detach has run

  /// The loop watches a descriptor of its own for the client's socket, taken here while the
  /// client's is surely open: the client closes its own when it reconnects, and by the time this
  /// loop's thread lets the old watch go that number may name another socket (a page just
  /// accepted), which the loop must never touch.
  void Attach(natsSock fd) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const int err = own < 0 ? errno : 0;
    asio::post(io_, [w = self, own, err] { w->onAttach(own, err); });
  }
  void WantRead(bool add) {
    wantRead_.store(add);
    if (add) kick();
  }
  /// Asked by nearly every publish: one pass of the loop writes whatever the publishes before it
  /// appended, so one pass queued is enough however many ask meanwhile.
  void WantWrite(bool add) {
    wantWrite_.store(add);
    if (add) kick();
  }
  void Detach() {
    asio::post(io_, [w = self] { w->onDetach(); });
  }
  /// On the loop's thread.
  void Stop() {
    stopped_ = true;
    drop();
  }

 private:
  void kick() {
    if (kicked_.exchange(true)) return;
    asio::post(io_, [w = self] {
      // Cleared before the pass: a request that comes during it queues the next one.
      w->kicked_.store(false);
      w->service();
    });
  }

  void onAttach(int own, int err) {
    drop();
    if (own < 0) {
      // The connection goes deaf; its pings fail and the client reconnects, attaching again.
      logger::Cluster.Error("cluster link: cannot watch the engine's socket:", std::strerror(err));
      return;
    }
    if (stopped_) {
      ::close(own);
      return;
    }
    try {
      socket_.emplace(io_, own);
    } catch (const std::exception& e) {
      logger::Cluster.Error("cluster link: cannot watch the engine's socket:", e.what());
      socket_.reset();
      ::close(own);
      return;
    }
    wantRead_.store(true);
    service();
  }

  void onDetach() {
    drop();
    self.reset();  // the posted handler still holds this object until it returns
  }

  /// Closes the loop's own descriptor of the socket (the client closes its own). Waits of the
  /// old socket complete as aborted, and the generation tells any other stale completion apart.
  void drop() {
    if (socket_) {
      setLowWater(1);  // the client's socket may live on (a close to come), read by the client only
      boost::system::error_code ignored;
      socket_->close(ignored);
      socket_.reset();
    }
    ++generation_;
    reading_ = writing_ = false;
    lowWater_ = 1;  // the next socket's, as the kernel starts it
  }

  void service() {
    if (!socket_) return;
    if (wantWrite_.load() && !writing_) tryWrite();
    if (socket_ && wantRead_.load() && !reading_) armRead();
  }

  void tryWrite() {
    natsConnection_ProcessWriteEvent(nc_);
    if (!socket_ || !wantWrite_.load() || writing_) return;
    if (!live()) return;  // the write failed and the client reconnects: the next attach resumes
    // A short write: the socket's buffer is full, and its draining is an edge worth waiting for.
    writing_ = true;
    socket_->async_wait(asio::posix::descriptor_base::wait_write,
                        [w = self, gen = generation_](const boost::system::error_code& ec) {
                          if (gen != w->generation_) return;
                          w->writing_ = false;
                          if (ec == asio::error::operation_aborted) return;
                          w->service();
                        });
  }

  void armRead() {
    reading_ = true;
    socket_->async_wait(asio::posix::descriptor_base::wait_read,
                        [w = self, gen = generation_](const boost::system::error_code& ec) { w->readReady(gen, ec); });
  }

  void readReady(std::uint64_t gen, const boost::system::error_code& ec) {
    if (gen != generation_) return;
    reading_ = false;
    if (ec == asio::error::operation_aborted) return;
    // Bytes, not an end of stream or an error: the engine answered.
    if (socket_ && bytesWaiting() > 0) loop_.NoteRead();
    // Any other error is the client's to find out by reading: it reconnects.
    readWhatWaits();
  }

  /// partDue: the kernel said the part of a record that waits must be read before the rest can come.
  void readWhatWaits(bool partDue = false) {
    for (int round = 0; wantRead_.load(); ++round) {
      // The client reads one buffer's worth per call. While more is there, reading on costs one
      // ioctl; a wait would cost a re-arm of the descriptor (epoll_ctl) and a pass of the loop.
      // A plain socket is read once after each readiness whatever it holds (its end among it).
      const Waiting waiting = round == 0 && !tls_ ? Waiting::Enough : whatWaits();
      if (waiting == Waiting::Nothing) break;
      if (waiting == Waiting::PartOfARecord && !(partDue && round == 0)) {
        awaitRestOfRecord();
        return;
      }
      natsConnection_ProcessReadEvent(nc_);
      if (!live()) {
        // The client is reconnecting and attaches the new socket when it has one. The old one is
        // shut down, readable for ever, and the client declines to read it: waiting on it would spin.
        drop();
        return;
      }
      if (!socket_) break;
      if (round == maxReadsPerPass) {
        // Others get the thread too (the writes of this pass among them); the rest is read next.
        kick();
        return;
      }
    }
    service();
  }

  enum class Waiting { Nothing, PartOfARecord, Enough };

  /// What the socket holds for the client's next read. Plain: anything is enough. TLS: a whole
  /// record (its 5-byte head says its length), or the socket's end or error, which the client
  /// must see to reconnect. A record cut short leaves in recordBytes_ what its whole takes.
  Waiting whatWaits() {
    const int fd = socket_->native_handle();
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0) return Waiting::Enough;  // the client's read finds out why
    if (!tls_) return n > 0 ? Waiting::Enough : Waiting::Nothing;
    unsigned char head[5];
    const ssize_t got = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Waiting::Nothing : Waiting::Enough;
    if (got == 0) return Waiting::Enough;  // the end: the client's read returns at once and reconnects
    recordBytes_ = static_cast<int>(sizeof head);
    if (got < static_cast<ssize_t>(sizeof head)) return Waiting::PartOfARecord;
    recordBytes_ += head[3] << 8 | head[4];
    return n >= recordBytes_ ? Waiting::Enough : Waiting::PartOfARecord;
  }

  /// The rest of a record is on its way: the socket's next readiness is the record whole, the
  /// socket's end, or the kernel's word that the part must be read before the rest can come.
  void awaitRestOfRecord() {
    reading_ = true;
    partSeen_ = bytesWaiting();
    setLowWater(recordBytes_);
    socket_->async_wait(asio::posix::descriptor_base::wait_read,
                        [w = self, gen = generation_](const boost::system::error_code& ec) { w->restReady(gen, ec); });
  }

  void restReady(std::uint64_t gen, const boost::system::error_code& ec) {
    if (gen != generation_) return;
    reading_ = false;
    if (ec == asio::error::operation_aborted) return;
    // Before any read: the client's own waits for readability must see every byte.
    setLowWater(1);
    if (!socket_) return;
    // Bytes that came meanwhile are the engine answering; the same part, looked at again, is not.
    if (bytesWaiting() > partSeen_) loop_.NoteRead();
    readWhatWaits(true);
  }

  /// How many bytes the socket waits for before it reports itself readable. The client reads
  /// this socket only once the loop has put it back to 1.
  void setLowWater(int bytes) {
    if (bytes == lowWater_) return;
    if (::setsockopt(socket_->native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) != 0) {
      // Nothing waits for the rest then: the client reads the part and waits for it itself.
      logger::Cluster.Error("cluster link: cannot set the engine's socket's low-water mark:", std::strerror(errno));
      return;
    }
    lowWater_ = bytes;
  }

  /// What the socket holds, 0 also when it cannot say.
  int bytesWaiting() {
    int n = 0;
    return ::ioctl(socket_->native_handle(), FIONREAD, &n) == 0 ? n : 0;
  }

  /// Reads in one pass at most, before the loop gives others their turn.
  static constexpr int maxReadsPerPass = 16;

  bool live() const {
    const natsConnStatus status = natsConnection_Status(nc_);
    return status == NATS_CONN_STATUS_CONNECTED || status == NATS_CONN_STATUS_DRAINING_SUBS ||
           status == NATS_CONN_STATUS_DRAINING_PUBS;
  }

  AsioLoop& loop_;
  asio::io_context& io_;
  natsConnection* const nc_;
  const bool tls_;
  std::atomic<bool> wantRead_{false};
  std::atomic<bool> wantWrite_{false};
  std::atomic<bool> kicked_{false};  ///< a service pass is queued
  // The io_context's thread only:
  std::optional<asio::posix::stream_descriptor> socket_;
  std::uint64_t generation_ = 0;
  int recordBytes_ = 0;  ///< what the record found cut short takes whole, its head among it
  int partSeen_ = 0;     ///< what the socket held when the record was found cut short
  int lowWater_ = 1;     ///< the socket's SO_RCVLOWAT
  bool reading_ = false;
  bool writing_ = false;
  bool stopped_ = false;
};

namespace {

// The client's callbacks are C: nothing may escape them.
natsStatus attach(void** userData, void* loop, natsConnection* nc, natsSock fd) noexcept {
  try {
    auto* watch = static_cast<Watch*>(*userData);
    if (watch == nullptr) {
      auto& asioLoop = *static_cast<AsioLoop*>(loop);
      auto fresh = std::make_shared<Watch>(asioLoop, nc);
      fresh->self = fresh;
      watch = fresh.get();
      asioLoop.Adopt(fresh);
      *userData = watch;
    }
    watch->Attach(fd);
    return NATS_OK;
  } catch (const std::bad_alloc&) {
    return NATS_NO_MEMORY;
  } catch (...) {
    return NATS_ERR;
  }
}

natsStatus read(void* userData, bool add) noexcept {
  try {
    static_cast<Watch*>(userData)->WantRead(add);
    return NATS_OK;
  } catch (...) {
    return NATS_NO_MEMORY;
  }
}

natsStatus write(void* userData, bool add) noexcept {
  try {
    static_cast<Watch*>(userData)->WantWrite(add);
    return NATS_OK;
  } catch (...) {
    return NATS_NO_MEMORY;
  }
}

natsStatus detach(void* userData) noexcept {
  try {
    static_cast<Watch*>(userData)->Detach();
    return NATS_OK;
  } catch (...) {
    return NATS_NO_MEMORY;
  }
}

}  // namespace

void AsioLoop::Adopt(std::shared_ptr<Watch> watch) {
  std::lock_guard lock(mu_);
  watch_ = std::move(watch);
}

void AsioLoop::StopWatching() {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard lock(mu_);
    watch = std::move(watch_);
  }
  if (!watch) return;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> stopped = done->get_future();
  asio::post(io_, [watch, done] {
    watch->Stop();
    done->set_value();
  });
  if (stopped.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    logger::Cluster.Error("cluster link: the link thread did not let go of the socket in 5 s");
}

natsStatus UseAsioEventLoop(natsOptions* options, AsioLoop& loop) {
  return natsOptions_SetEventLoop(options, &loop, attach, read, write, detach);
}

}  // namespace cluster::detail
