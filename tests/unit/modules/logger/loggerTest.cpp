#include "modules/logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

TEST(JoinValues, WritesEachKindAsTheLogShowsIt) {
  using List = std::vector<std::int64_t>;
  EXPECT_EQ(logger::JoinValues("message received", std::string("from"), std::string_view("web")),
            "message received from web");
  EXPECT_EQ(logger::JoinValues(-5, 7u, std::uint8_t{255}, std::int64_t{INT64_MIN}, UINT64_MAX),
            "-5 7 255 -9223372036854775808 18446744073709551615");
  EXPECT_EQ(logger::JoinValues(true, false), "true false");
  EXPECT_EQ(logger::JoinValues(errors::Error(), errors::Error("no document")), "<nil> no document");
  EXPECT_EQ(logger::JoinValues(logger::Bytes{std::string_view("\x0a\x01\x00\xff", 4)}, logger::Bytes{}),
            "[10 1 0 255] []");
  EXPECT_EQ(logger::JoinValues(List{3, 7, 9}, List{}, List{-1}), "[3 7 9] [] [-1]");
  EXPECT_EQ(logger::JoinValues(), "");
  EXPECT_EQ(logger::JoinValues("", ""), " ");
}

// Runs body with standard error sent into a pipe and returns what was written to it.
// This is the first test to log, so the logger sees a pipe, not a terminal.
std::string captureStderr(const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  body();
  logger::Flush();  // lines are written by the logger's own thread
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  return out;
}

TEST(Logger, HandlesShareOneLevelAndTagTheirLines) {
  const std::string out = captureStderr([] {
    logger::Web.Debug("hidden");
    logger::Web.Info("server name", "minecraft");
    logger::Base.Warning("untagged");
    logger::SetLevel(logger::Level::Debug);
    logger::WebMobile.Debug("shown", 1);
    logger::SetLevel(logger::Level::Info);
    logger::Mongo.Debug("hidden again");
    logger::Plain("failed to load yaml file x");
  });
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(out.substr(start, end - start));
  ASSERT_EQ(lines.size(), 4u) << out;
  // The clock's part is checked by the formatter's tests; here only its length (Z or +hh:mm).
  const auto afterTime = [](const std::string& line) {
    const std::size_t close = line.find('"', 6);
    return line.starts_with("time=\"") && (close == 26 || close == 31) ? line.substr(close + 1) : line;
  };
  EXPECT_EQ(afterTime(lines[0]), R"( level=info msg="server name minecraft" t=web)");
  EXPECT_EQ(afterTime(lines[1]), " level=warning msg=untagged");
  EXPECT_EQ(afterTime(lines[2]), R"( level=debug msg="shown 1" t=webMobile)");
  ASSERT_GE(lines[3].size(), 20u);
  EXPECT_EQ(lines[3][4], '/');
  EXPECT_EQ(lines[3].substr(19), " failed to load yaml file x");
}

TEST(Logger, FatalWritesItsLineThenExitsWithStatusOne) {
  EXPECT_EXIT(logger::Minecraft.Fatal("cannot go on"), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"cannot go on\" t=minecraft");
}

}  // namespace
