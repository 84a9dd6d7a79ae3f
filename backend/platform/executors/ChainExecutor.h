#pragma once

// Included by sources that bind Asio completions to it; it carries Asio types.
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace executors {

/// One queued completion, type-erased; move-only, as Asio's handlers are.
class ChainedWork {
 public:
  virtual ~ChainedWork() = default;
  virtual void Run() = 0;
};

/// Queues `work` behind the completions chained on the calling thread, which runs `io`, and
/// makes sure one handler of `io` runs them all (ChainExecutor). From any other thread: a post.
void Chain(boost::asio::io_context& io, std::unique_ptr<ChainedWork> work);

/// An executor for completions that follow one another on one I/O thread, such as a reader's
/// messages when several have arrived at once. Beast completes a read that needed no I/O of its
/// own by posting it, and every post is a turn of the thread's loop, whose reactor then waits
/// for nothing with one epoll_wait: one system call per message read. Completions posted
/// here from the context's own thread are queued instead, and one handler of the loop runs the
/// queue until it is empty, those queued meanwhile included: never inside the call that posts
/// them, always in the order posted, and without a turn of the loop between them. The end of
/// the thread's pass (its flushes, its hand-overs) comes once the queue has run dry.
///
/// Like the context's own executor it is blocking.possibly until blocking.never is required: Asio
/// dispatches the completion of an operation that did go through the reactor (a socket that had
/// to be waited for) that way, and on the context's own thread that runs at once rather than
/// costing a turn of its own. A post (what Beast does) requires blocking.never: that is chained.
class ChainExecutor {
 public:
  explicit ChainExecutor(boost::asio::io_context& io) noexcept : io_(&io) {}

  template <class F>
  void execute(F&& f) const {
    if (inlineAllowed_ && io_->get_executor().running_in_this_thread()) {
      std::decay_t<F> fn(std::forward<F>(f));
      std::move(fn)();
      return;
    }
    struct Work final : ChainedWork {
      explicit Work(std::decay_t<F>&& fn) : fn(std::move(fn)) {}
      void Run() override { std::move(fn)(); }
      std::decay_t<F> fn;
    };
    Chain(*io_, std::make_unique<Work>(std::decay_t<F>(std::forward<F>(f))));
  }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *io_; }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    if (inlineAllowed_) return boost::asio::execution::blocking.possibly;
    return boost::asio::execution::blocking.never;
  }
  ChainExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return ChainExecutor(io_, false); }
  ChainExecutor prefer(boost::asio::execution::blocking_t::possibly_t) const noexcept { return ChainExecutor(io_, true); }

  friend bool operator==(const ChainExecutor& a, const ChainExecutor& b) noexcept {
    return a.io_ == b.io_ && a.inlineAllowed_ == b.inlineAllowed_;
  }
  friend bool operator!=(const ChainExecutor& a, const ChainExecutor& b) noexcept { return !(a == b); }

 private:
  ChainExecutor(boost::asio::io_context* io, bool inlineAllowed) noexcept : io_(io), inlineAllowed_(inlineAllowed) {}

  boost::asio::io_context* io_;
  bool inlineAllowed_ = true;  // blocking.possibly: on the context's thread, run at once
};

}  // namespace executors
