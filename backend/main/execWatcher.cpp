/*
 * Lets the running process replace itself when its executable file changes on disk.
 * CaptureStartCommand fills one process-wide StartCommand, and the watch coroutine that
 * StartExecWatcher spawns reads it, so the capture has to come first. Each second watch stats the
 * path and compares the result with the first reading. A difference that passes the executable
 * checks leads, after one more pause, to execve in the same process, so the pid stays.
 */
#include "main/execWatcher.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "modules/logger/logger.h"
#include "modules/logger/systemError.h"
#include "platform/errors/Error.h"
#include "platform/executors/executors.h"

namespace startup {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct StartCommand {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

StartCommand& captured() {
  static StartCommand command;
  return command;
}

struct Reading {
  off_t size = 0;
  timespec mtime{};

  bool operator==(const Reading& o) const {
    return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

std::string absoluteAgainstWorkingDirectory(const char* arg0) {
  std::string name = arg0 != nullptr ? arg0 : "";
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return name;
  // An absolute arg0 replaces cwd in the join; a relative one is appended, so ./bin/../relay under
  // /srv/app becomes /srv/app/relay. An empty name leaves a trailing slash, which the next line
  // removes.
  std::string path = (std::filesystem::path(cwd) / name).lexically_normal().string();
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

errors::Result<Reading> readFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {Reading(), errors::Error("stat " + path + ": " + logger::SystemErrorText(errno))};
  return {Reading{st.st_size, st.st_mtim}, errors::Error()};
}

errors::Error checkExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errors::Error("stat " + path + ": " + logger::SystemErrorText(errno));
  if (S_ISDIR(st.st_mode)) return errors::Error(path + ": " + logger::SystemErrorText(EISDIR));
  if (!S_ISREG(st.st_mode)) return errors::Error(path + ": not a regular file");
  if (::access(path.c_str(), X_OK) != 0) return errors::Error(path + ": " + logger::SystemErrorText(errno));
  return errors::Error();
}

// Listening sockets and connections must not outlive the image that owns them: the new
// image opens its own and would otherwise find its ports taken.
void markDescriptorsCloseOnExec() {
  // Marking instead of closing keeps the sockets usable if execve fails. Where this call is
  // refused, the loop over /proc/self/fd does the same one descriptor at a time.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    // The entries . and .. convert to 0 and are skipped along with the standard streams.
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

// The pointers lead into texts, which must stay alive and unchanged while they are used; the
// closing null is the end mark execve requires.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Returns only when the replacement failed.
void replaceProcess(StartCommand& command) {
  markDescriptorsCloseOnExec();
  std::vector<char*> argv = pointersTo(command.args);
  std::vector<char*> envp = pointersTo(command.env);
  // A successful execve discards this image's memory, and any unwritten output with it.
  logger::Flush();
  std::fflush(stdout);
  ::execve(command.path.c_str(), argv.data(), envp.data());
  logger::Plain("error: " + command.path + " " + logger::SystemErrorText(errno));
}

asio::awaitable<void> watch() {
  StartCommand& command = captured();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto pause = [&timer]() -> asio::awaitable<bool> {
    timer.expires_after(1s);
    // as_tuple turns a cancelled wait into an error code, which ends watch quietly instead of
    // throwing.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  };
  std::optional<Reading> reference;
  while (co_await pause()) {
    auto [now, readErr] = readFile(command.path);
    if (readErr) {
      logger::Plain("cannot find " + command.path + ": " + readErr.Text());
      continue;
    }
    if (!reference) {
      reference = now;
      continue;
    }
    // The reference stays at the first reading, so a rejected file or a failed replacement is
    // tried again on later rounds, and a file put back with its old size and time counts as
    // unchanged.
    if (now == *reference) continue;
    if (auto err = checkExecutableFile(command.path)) {
      logger::Plain("Error: " + err.Text());
      continue;
    }
    if (!co_await pause()) co_return;
    replaceProcess(command);
  }
}

}  // namespace

void CaptureStartCommand(int argc, char** argv, char** envp) {
  StartCommand& command = captured();
  command.path = absoluteAgainstWorkingDirectory(argc > 0 ? argv[0] : nullptr);
  command.args.assign(argv, argv + argc);
  command.env.clear();
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) command.env.emplace_back(*e);
}

void StartExecWatcher() {
  executors::Spawn(executors::Io().get_executor(), watch(), "executable watcher", executors::Ending::StopsService);
}

}  // namespace startup
