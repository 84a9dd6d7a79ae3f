/*
 * Checks the counting of system calls in three layers: parsing perf's output into counts, building
 * the filter text for descriptors, and counting a load of known size in this very process. The
 * first two work on fixed strings and need no perf. The last one makes the same kinds of calls
 * before, during and after the counter's window, and only those between Enable and Disable may
 * show in the result of Finish. It is skipped where perf cannot read the tracepoints.
 */
#include "load/SyscallCounter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bench::load {
namespace {

// ---- perf's output ------------------------------------------------------------

const std::vector<PerfEvent> twoKinds = {
    {"syscalls:sys_enter_sendmsg", "", &SyscallCounts::sends},
    {"syscalls:sys_enter_write", "fd != 2", &SyscallCounts::sends},
    {"syscalls:sys_enter_write", "fd == 2", &SyscallCounts::otherReadWrites},
    {"raw_syscalls:sys_enter", "", &SyscallCounts::all},
};

// The count is a line's first field and the event's name its third; the heading and the blank line
// are passed over.
TEST(ParsePerfCounts, AddsEachLineToItsEventsKindInOrder) {
  // The same tracepoint twice (two filters) is told apart by its place.
  const auto counts = ParsePerfCounts(
      "# started on Mon Dec 21 21:41:16 2026\n\n"
      "900,,syscalls:sys_enter_sendmsg,36177959,100.00,,\n"
      "40,,syscalls:sys_enter_write,36177959,100.00,,\n"
      "7,,syscalls:sys_enter_write,36177959,100.00,,\n"
      "2700,,raw_syscalls:sys_enter,36177959,100.00,,\n",
      twoKinds);
  ASSERT_TRUE(counts);
  // Two events feed this kind: 900 from sendmsg and 40 from the first write line.
  EXPECT_EQ(counts->sends, 940u);
  EXPECT_EQ(counts->otherReadWrites, 7u);
  EXPECT_EQ(counts->all, 2700u);
  EXPECT_EQ(counts->receives, 0u);
}

TEST(ParsePerfCounts, NoFigureUnlessEveryEventWasCounted) {
  // The four lines are in the order of twoKinds, and each case drops, swaps, spoils or repeats
  // one. An event that was not counted must not pass for a zero, which would understate its kind.
  const std::string good[] = {"900,,syscalls:sys_enter_sendmsg,1,100.00,,\n", "40,,syscalls:sys_enter_write,1,100.00,,\n",
                              "7,,syscalls:sys_enter_write,1,100.00,,\n", "2700,,raw_syscalls:sys_enter,1,100.00,,\n"};
  const struct {
    const char* what;
    std::string output;
  } cases[] = {
      {"nothing written", ""},
      {"an event missing", good[0] + good[1] + good[2]},
      {"events out of order", good[0] + good[3] + good[1] + good[2]},
      {"an event not counted", good[0] + "<not counted>,,syscalls:sys_enter_write,0,0.00,,\n" + good[2] + good[3]},
      {"an event not supported", good[0] + good[1] + good[2] + "<not supported>,,raw_syscalls:sys_enter,0,0.00,,\n"},
      {"an extra event", good[0] + good[1] + good[2] + good[3] + good[3]},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParsePerfCounts(c.output, twoKinds)) << c.what;
}

// The descriptors are sorted and rid of duplicates, then neighbours are joined: 9, 0, 2, 1, 7, 10,
// 7 becomes 0 to 2, 7, and 9 to 10. Being outside means being outside every range, hence the &&
// between them; being within needs only one, hence ||.
TEST(DescriptorFilter, RangesOfDescriptorsOutsideOrWithin) {
  const struct {
    std::vector<int> fds;
    bool inside;
    std::string filter;
  } cases[] = {
      {{}, false, ""},
      {{5}, false, "fd != 5"},
      {{5}, true, "fd == 5"},
      {{9, 0, 2, 1, 7, 10, 7}, false, "(fd < 0 || fd > 2) && fd != 7 && (fd < 9 || fd > 10)"},
      {{9, 0, 2, 1, 7, 10, 7}, true, "(fd >= 0 && fd <= 2) || fd == 7 || (fd >= 9 && fd <= 10)"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescriptorFilter(c.fds, c.inside), c.filter);
}

// ---- counting a known load ----------------------------------------------------

bool perfCountsSyscalls() {
  // Only a zero status counts as success, so a missing perf, or one that exits with an error,
  // leads to a skipped test.
  return std::system("perf stat -e raw_syscalls:sys_enter,syscalls:sys_enter_sendmsg true >/dev/null 2>&1") == 0;
}

constexpr int rounds = 1000;

/// `rounds` one-byte messages through a socket pair made here, with `send` and `receive`.
void pingThroughNewSockets(const std::function<void(int)>& send, const std::function<void(int)>& receive) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Each byte is received before the next is sent, so a single thread can do both ends without
  // filling the socket's buffer.
  for (int i = 0; i < rounds; ++i) {
    send(pair[0]);
    receive(pair[1]);
  }
  close(pair[0]);
  close(pair[1]);
}

TEST(SyscallCounter, CountsEveryThreadByKindWithinTheWindowOnly) {
  if (!perfCountsSyscalls()) GTEST_SKIP() << "perf cannot read syscall tracepoints here";
  char byte = 'x';
  int pipeFds[2];  // not a socket: its reads and writes are no sends or receives
  ASSERT_EQ(pipe(pipeFds), 0);
  auto pipeRounds = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(write(pipeFds[1], &byte, 1), 1);
      ASSERT_EQ(read(pipeFds[0], &byte, 1), 1);
    }
  };
  auto viaSendRecv = [&] {
    pingThroughNewSockets([&](int fd) { ASSERT_EQ(send(fd, &byte, 1, 0), 1); },
                          [&](int fd) { ASSERT_EQ(recv(fd, &byte, 1, 0), 1); });
  };
  // The same calls as on the pipe, but here they must count as sends and receives: only the
  // descriptor tells the two apart.
  auto viaWriteRead = [&] {
    pingThroughNewSockets([&](int fd) { ASSERT_EQ(write(fd, &byte, 1), 1); },
                          [&](int fd) { ASSERT_EQ(read(fd, &byte, 1), 1); });
  };
  // One header serves all the rounds, since neither call alters the one-byte iovec that it points
  // to.
  auto viaMsg = [&] {
    iovec io{&byte, 1};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    pingThroughNewSockets([&](int fd) { ASSERT_EQ(sendmsg(fd, &msg, 0), 1); },
                          [&](int fd) { ASSERT_EQ(recvmsg(fd, &msg, 0), 1); });
  };

  // The pipe is open by now, while the sockets are made later, so the counter meets both older and
  // newer descriptors.
  SyscallCounter counter("perf", static_cast<int>(getpid()));
  ASSERT_EQ(counter.Error(), "");
  // Before the window, and after it: not counted, though perf is attached.
  viaSendRecv();
  pipeRounds(rounds);
  ASSERT_TRUE(counter.Enable()) << counter.Error();
  {
    // Threads that start within the window, on sockets made after perf attached.
    std::vector<std::thread> threads;
    for (const auto& body : {std::function<void()>(viaSendRecv), std::function<void()>(viaWriteRead),
                             std::function<void()>(viaMsg)})
      threads.emplace_back(body);
    // Joined before Disable, so that every call of the three threads falls within the window.
    for (auto& t : threads) t.join();
  }
  // Each round is one write and one read, so half the rounds make 1000 calls, the figure expected
  // for otherReadWrites.
  pipeRounds(rounds / 2);
  ASSERT_TRUE(counter.Disable()) << counter.Error();
  viaWriteRead();
  pipeRounds(rounds);
  const auto counts = counter.Finish();
  ASSERT_TRUE(counts) << counter.Error();
  close(pipeFds[0]);
  close(pipeFds[1]);

  // A few calls of the counter's own (its commands to perf) fall inside the window.
  constexpr std::uint64_t slack = 20;
  // Three threads send 1000 times each. The socket loads before and after the window would each
  // add 1000 more, far beyond the slack, so a leak from either side fails the upper bound.
  EXPECT_GE(counts->sends, 3u * rounds);
  EXPECT_LE(counts->sends, 3u * rounds + slack);
  EXPECT_GE(counts->receives, 3u * rounds);
  EXPECT_LE(counts->receives, 3u * rounds + slack);
  EXPECT_GE(counts->otherReadWrites, 1u * rounds);
  EXPECT_LE(counts->otherReadWrites, 1u * rounds + slack);
  // Starting three threads costs some hundred calls more.
  const std::uint64_t listed = counts->sends + counts->receives + counts->otherReadWrites;
  // The total covers the listed kinds as well, so it cannot be smaller than their sum, at least
  // 7000 here.
  EXPECT_GE(counts->all, listed);
  EXPECT_LE(counts->all, listed + 400);
}

TEST(SyscallCounter, ReportsAPerfThatCannotRun) {
  SyscallCounter counter("/nonexistent/perf", static_cast<int>(getpid()));
  // Building the counter with a bad path must not throw; the failure shows in the results of
  // Enable and Finish, and Error then holds a reason.
  EXPECT_FALSE(counter.Enable());
  EXPECT_FALSE(counter.Finish());
  EXPECT_NE(counter.Error(), "");
}

}  // namespace
}  // namespace bench::load
