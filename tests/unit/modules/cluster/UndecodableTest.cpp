/*
 * Exercises the counter for messages that failed to decode: it warns at most once per interval,
 * keeps a total for each place a message arrived on and prints those totals as metrics. The time
 * goes into Note as an argument, so the tests step through intervals without sleeping. The first
 * test reads Note's return value, the second compares the captured log and the metrics text after
 * one sequence of notes.
 */
#include "modules/cluster/Undecodable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StderrCapture.h"
#include "modules/logger/logger.h"

namespace {

using namespace std::chrono_literals;
using cluster::ArrivedOn;
using cluster::Undecodable;
using Clock = Undecodable::Clock;

const errors::Error why("cluster envelope: unknown kind byte 120");

TEST(Undecodable, WarnsAtOnceThenAtMostOncePerIntervalWithTheCountSinceTheLastWarning) {
  Undecodable dropped(1s);
  const Clock::time_point t0{100s};
  const struct {
    Clock::duration at;
    std::uint64_t reported;  ///< what the warning reported, 0: no warning
  } steps[] = {
      {0ms, 1},                                  // the first at once
      {1ms, 0},   {500ms, 0}, {999ms, 0},        // then counted
      {1000ms, 4},                               // the interval passed: these three and this one
      {1500ms, 0},                               //
      {5000ms, 2},                               // a quiet spell ends with the one held and this one
      {5001ms, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count());
    EXPECT_EQ(dropped.Note(ArrivedOn::Page, why, t0 + s.at), s.reported);
  }
  // Count includes the notes that gave no warning: the reports 1, 4 and 2 add up to 7, and the
  // eighth step is still held back when the loop ends.
  EXPECT_EQ(dropped.Count(ArrivedOn::Page), std::size(steps));
  EXPECT_EQ(dropped.Count(ArrivedOn::Inbox), 0u);
}

TEST(Undecodable, CountsByPlaceAndSaysWhereAndWhyInOneLine) {
  Undecodable dropped(1s);
  const Clock::time_point t0{100s};
  StderrCapture capture;
  dropped.Note(ArrivedOn::Server, why, t0);
  // The interval is shared by the places: these 99 carry the same time as the Server warning, so
  // they are only counted, though nothing from Heartbeat was logged before.
  for (int i = 0; i < 99; ++i) dropped.Note(ArrivedOn::Heartbeat, errors::Error("cluster envelope: empty payload"), t0);
  // Two seconds is past the 1s interval, so this note warns for the 99 held and itself, 100 in
  // all, with its own place and reason.
  dropped.Note(ArrivedOn::Inbox, errors::Error("an inbox subject this node never uses"), t0 + 2s);
  const std::string log = capture.Stop();

  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(log.substr(at, end - at));
  ASSERT_EQ(lines.size(), 2u) << log;
  EXPECT_NE(lines[0].find("dropped a message on a game server's subject that did not decode: cluster envelope: "
                          "unknown kind byte 120"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("dropped 100 messages that did not decode since the last such warning; the last, on "
                          "this node's inbox: an inbox subject this node never uses"),
            std::string::npos)
      << lines[1];
  for (const auto& line : lines) EXPECT_NE(line.find("level=warning"), std::string::npos) << line;

  std::string metrics;
  dropped.WriteMetrics(metrics);
  // A place without a message still has its sample, with 0. The newline inside each string pins
  // the end of the value, as "} 1" alone would also match 10.
  for (const char* sample : {"relay_cluster_undecodable_total{on=\"page\"} 0\n",
                             "relay_cluster_undecodable_total{on=\"server\"} 1\n",
                             "relay_cluster_undecodable_total{on=\"inbox\"} 1\n",
                             "relay_cluster_undecodable_total{on=\"heartbeat\"} 99\n"})
    EXPECT_NE(metrics.find(sample), std::string::npos) << sample << metrics;
}

}  // namespace
