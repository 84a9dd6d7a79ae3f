/*
 * Counts another process's system calls by running `perf stat` on it as a child. The constructor
 * makes a temporary directory with two fifos, picks the tracepoints and spawns perf with counting
 * off; Enable and Disable then write a command to one fifo and wait for the answer on the other.
 * Finish stops perf, which makes it write its counts, and parses them against the same event list,
 * so that order must stay the same from arguments to parser. The first failure is kept and makes
 * later steps fail too.
 */
#include "load/SyscallCounter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace bench::load {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Descriptors of `pid` that are not sockets, from /proc/<pid>/fd.
std::vector<int> nonSocketDescriptors(int pid) {
  std::vector<int> fds;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code linkEc;
    const std::string target = fs::read_symlink(entry.path(), linkEc).string();
    // The listing's own descriptor (when the process is this one) is gone once it is read.
    if (linkEc || target.rfind("socket:", 0) == 0 || target == dir) continue;
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc()) fds.push_back(fd);
  }
  return fds;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Perf's own report, trimmed, for an error message.
std::string tail(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // The end is kept because the last lines usually tell why a program gave up.
  if (text.size() > 300) text = "..." + text.substr(text.size() - 300);
  return text.empty() ? "(no output)" : text;
}

}  // namespace

// Sorted and freed of duplicates, neighbours merge into ranges, which keeps the filter short. For
// 3, 4, 5 and 9 the result is "(fd < 3 || fd > 5) && fd != 9", or with `inside` "(fd >= 3 && fd <=
// 5) || fd == 9". Being outside needs every term to hold, being inside needs just one.
std::string DescriptorFilter(std::vector<int> fds, bool inside) {
  std::sort(fds.begin(), fds.end());
  fds.erase(std::unique(fds.begin(), fds.end()), fds.end());
  std::string filter;
  for (std::size_t i = 0; i < fds.size();) {
    std::size_t j = i;
    while (j + 1 < fds.size() && fds[j + 1] == fds[j] + 1) ++j;
    const std::string low = std::to_string(fds[i]), high = std::to_string(fds[j]);
    std::string term;
    if (i == j) term = (inside ? "fd == " : "fd != ") + low;
    else if (inside) term = "(fd >= " + low + " && fd <= " + high + ")";
    else term = "(fd < " + low + " || fd > " + high + ")";
    if (!filter.empty()) filter += inside ? " || " : " && ";
    filter += term;
    i = j + 1;
  }
  return filter;
}

std::vector<PerfEvent> SyscallEvents(std::vector<int> nonSockets) {
  // The send and recv calls work on sockets alone and need no filter; read and write take any
  // descriptor, so theirs leaves out the non-sockets.
  const std::string onSockets = DescriptorFilter(nonSockets, false);
  std::vector<PerfEvent> events = {
      {"syscalls:sys_enter_sendmsg", "", &SyscallCounts::sends},
      {"syscalls:sys_enter_sendto", "", &SyscallCounts::sends},
      {"syscalls:sys_enter_write", onSockets, &SyscallCounts::sends},
      {"syscalls:sys_enter_writev", onSockets, &SyscallCounts::sends},
      {"syscalls:sys_enter_recvmsg", "", &SyscallCounts::receives},
      {"syscalls:sys_enter_recvfrom", "", &SyscallCounts::receives},
      {"syscalls:sys_enter_read", onSockets, &SyscallCounts::receives},
      {"syscalls:sys_enter_readv", onSockets, &SyscallCounts::receives},
      {"syscalls:sys_enter_futex", "", &SyscallCounts::futex},
      {"syscalls:sys_enter_epoll_wait", "", &SyscallCounts::epoll},
      {"syscalls:sys_enter_epoll_pwait", "", &SyscallCounts::epoll},
      {"syscalls:sys_enter_epoll_ctl", "", &SyscallCounts::epoll},
      {"raw_syscalls:sys_enter", "", &SyscallCounts::all},
  };
  // With no such descriptors the inside filter would be "", which matches everything and would
  // count socket traffic a second time.
  if (!nonSockets.empty()) {
    const std::string elsewhere = DescriptorFilter(nonSockets, true);
    for (const char* call : {"write", "writev", "read", "readv"})
      events.push_back({std::string("syscalls:sys_enter_") + call, elsewhere, &SyscallCounts::otherReadWrites});
  }
  return events;
}

// Events are matched by position, with the name only as a check, because "write" can be listed
// twice under different filters. The line "1200,,syscalls:sys_enter_futex,..." has an empty unit
// and adds 1200 to `futex`.
std::optional<SyscallCounts> ParsePerfCounts(std::string_view output, const std::vector<PerfEvent>& events) {
  // Each counted event is a line "count,unit,event,...", in the order the events were given.
  SyscallCounts counts;
  std::size_t next = 0;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    // Perf's heading comments and blank lines hold no counts.
    if (line.empty() || line.front() == '#') continue;
    const auto first = line.find(',');
    const auto second = first == std::string_view::npos ? first : line.find(',', first + 1);
    if (second == std::string_view::npos) continue;
    const auto third = line.find(',', second + 1);
    const std::string_view count = line.substr(0, first);
    const std::string_view name = line.substr(second + 1, third == std::string_view::npos ? third : third - second - 1);
    // An extra line or one out of order rejects the whole output, as its figure could land in the
    // wrong field.
    if (next == events.size() || name != events[next].name) return std::nullopt;
    // "<not counted>" and "<not supported>" are no figure.
    std::uint64_t value = 0;
    auto [at, ec] = std::from_chars(count.data(), count.data() + count.size(), value);
    if (ec != std::errc() || at != count.data() + count.size()) return std::nullopt;
    // Several events share a field, so values are added up: sendmsg and sendto both go to `sends`.
    counts.*(events[next].kind) += value;
    ++next;
  }
  // Fewer lines than events means that some count is missing, and a partial sum would look like a
  // real one.
  if (next != events.size()) return std::nullopt;
  return counts;
}

SyscallCounter::SyscallCounter(std::string perf, int pid) {
  char dirTemplate[] = "/tmp/relayLoad-perf.XXXXXX";
  if (!mkdtemp(dirTemplate)) {
    fail(std::string("no directory for perf: ") + std::strerror(errno));
    return;
  }
  dir_ = dirTemplate;
  const std::string control = dir_ + "/control", ack = dir_ + "/ack";
  if (mkfifo(control.c_str(), 0600) != 0 || mkfifo(ack.c_str(), 0600) != 0) {
    fail(std::string("no fifos for perf: ") + std::strerror(errno));
    return;
  }
  // Both ends read and write, so that opening never waits for perf.
  control_ = open(control.c_str(), O_RDWR | O_CLOEXEC);
  // Non-blocking, so that a read after poll can't hang; close-on-exec keeps perf from inheriting
  // either descriptor.
  ack_ = open(ack.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (control_ < 0 || ack_ < 0) {
    fail(std::string("cannot open perf's fifos: ") + std::strerror(errno));
    return;
  }

  // Kept as a member because Finish needs the very list perf was started with.
  events_ = SyscallEvents(nonSocketDescriptors(pid));
  // "-D -1" starts perf with its events disabled until the first "enable" arrives on the control
  // fifo.
  std::vector<std::string> args = {perf, "stat", "-D", "-1", "--control", "fifo:" + control + "," + ack,
                                   "-x,", "-o", dir_ + "/counts.csv", "-p", std::to_string(pid)};
  for (const PerfEvent& e : events_) {
    args.insert(args.end(), {"-e", e.name});
    // Perf applies a filter to the event named just before it, so the pair must stay together.
    if (!e.filter.empty()) args.insert(args.end(), {"--filter", e.filter});
  }
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must not change or grow from here until
  // the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = dir_ + "/perf.log";
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Runs after stdout is opened, so errors land in the same log, which the failure messages quote.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawnp(&perf_, perf.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself and does not report through errno.
  if (rc != 0) {
    perf_ = -1;
    fail("cannot run " + perf + ": " + std::strerror(rc));
  }
}

SyscallCounter::~SyscallCounter() {
  // Perf must have ended before its fifos and output directory are taken away.
  stop();
  if (control_ >= 0) close(control_);
  if (ack_ >= 0) close(ack_);
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

bool SyscallCounter::fail(std::string why) {
  // Keeps the first reason, since later failures tend to follow from it. Returning false lets
  // callers fail in one statement.
  if (error_.empty()) error_ = std::move(why);
  return false;
}

bool SyscallCounter::command(const char* text) {
  // After one failure no more commands are sent, so a late answer to a timed-out command can't be
  // taken for the next one's.
  if (perf_ < 0 || !error_.empty()) return false;
  const std::size_t size = std::strlen(text);
  if (write(control_, text, size) != static_cast<ssize_t>(size))
    return fail(std::string("cannot command perf: ") + std::strerror(errno));
  // Perf answers once it has attached to every thread (the first command) and done what
  // it was told; it may instead have exited, having failed to attach.
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{ack_, POLLIN, 0};
    // Waits in slices of 50 ms, so that perf's exit is noticed soon and not only after the full 20
    // s.
    if (poll(&p, 1, 50) > 0) {
      char buf[64];
      const ssize_t n = read(ack_, buf, sizeof buf);
      if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
      // The answer may come in pieces; a newline marks it complete, whatever the text before it.
      if (answer.find('\n') != std::string::npos) return true;
    }
    int status = 0;
    if (waitpid(perf_, &status, WNOHANG) == perf_) {
      // The child has been reaped and its pid may be given to another process, so stop() must not
      // signal it any more.
      perf_ = -1;
      return fail("perf exited: " + tail(readFile(dir_ + "/perf.log")));
    }
  }
  return fail(std::string("perf did not acknowledge '") + text + "' within 20 s");
}

bool SyscallCounter::Enable() { return command("enable\n"); }

bool SyscallCounter::Disable() { return command("disable\n"); }

void SyscallCounter::stop() {
  // Makes a second call harmless: the destructor calls this again after Finish.
  if (perf_ < 0) return;
  // SIGINT makes perf write its counts and exit.
  kill(perf_, SIGINT);
  // 100 rounds of 50 ms give perf about 5 s to write its counts.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(perf_, &status, WNOHANG) == perf_) {
      perf_ = -1;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  // A killed perf may have left no counts or only some, so this path records an error and Finish
  // then returns nothing. The last waitpid blocks, to leave no zombie behind.
  kill(perf_, SIGKILL);
  waitpid(perf_, nullptr, 0);
  perf_ = -1;
  fail("perf did not stop on SIGINT");
}

std::optional<SyscallCounts> SyscallCounter::Finish() {
  // The counts file is complete only once perf has exited, so it must be read after this.
  stop();
  if (!error_.empty()) return std::nullopt;
  const std::string counts = readFile(dir_ + "/counts.csv");
  auto parsed = ParsePerfCounts(counts, events_);
  if (!parsed) fail("unreadable perf counts: " + tail(counts) + " / " + tail(readFile(dir_ + "/perf.log")));
  return parsed;
}

}  // namespace bench::load
