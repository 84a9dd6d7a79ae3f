/*
 * Checks how ParseOptions turns a command line into Options, and when it ends the process instead
 * of returning. Accepted lines are parsed in the test's own process and their fields compared;
 * refused lines and the help flags run inside death tests, because they finish in an exit. Command
 * lines are built in layers: baseline gives the mode and the two addresses, relay adds a scenario,
 * and the helper that joins them puts a case's own words last, where they can override earlier
 * ones.
 */
#include "load/Options.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace bench::load {
namespace {

// Returns only for a command line that is accepted. A refusal or a help flag exits the process, so
// such a call belongs inside EXPECT_EXIT, which runs it in a child process.
Options parse(std::vector<std::string> args) {
  // Fills the argv[0] slot, so the case's first word lands at index 1. The insertion must come
  // before the pointers are collected, since it moves the strings; args then outlives the call
  // that reads them.
  args.insert(args.begin(), "relayLoad");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return ParseOptions(static_cast<int>(argv.size()), argv.data());
}

// Not a complete command line: without a scenario it is refused, which one of the cases below
// relies on.
const std::vector<std::string> baseline = {"--mode", "baseline", "--web", ":8001", "--mc", "127.0.0.2:8002"};

// Appending matters: with({"--mode", "other"}, relay) yields a line with two modes, and the later
// one is the one that counts.
std::vector<std::string> with(std::vector<std::string> more, std::vector<std::string> args = baseline) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(ParseOptions, TakesTheScriptsCommandLines) {
  // What bench.sh passes: its own settings first, then the group's, which may repeat one.
  const Options o = parse(with({"--duration", "3", "--warmup", "1", "--inflight", "4", "--samples", "5",
                                "--scenario", "stuck", "--pairs", "1000", "--duration", "6"}));
  // Given twice, 3 and then 6: for a single-valued option the last one wins.
  EXPECT_EQ(o.duration, 6);
  EXPECT_EQ(o.pairs, 1000u);
  EXPECT_EQ(o.mode, Mode::Baseline);
  EXPECT_EQ(o.web.host, "127.0.0.1");  // ":port" reaches this host
  EXPECT_EQ(o.web.port, 8001);
  EXPECT_EQ(o.mc.host, "127.0.0.2");
  EXPECT_EQ(o.scenarios, std::vector<Scenario>{Scenario::Stuck});
  // Untouched options keep their defaults.
  EXPECT_EQ(o.idleConns, 10000u);
  EXPECT_EQ(o.disconnectAt, std::vector<std::uint32_t>{10000});
  EXPECT_EQ(o.stuckFrame, 16384u);
  EXPECT_EQ(o.connectTimeout, 30);
  EXPECT_EQ(o.rate, 0);  // closed loop unless a rate is given
  // The last rate wins here too, and the exponent form is read as a number: 2.5e4 is 25000.
  EXPECT_EQ(parse(with({"--scenario", "relay", "--rate", "60000", "--rate", "2.5e4"})).rate, 25000);
}

// Lists differ from single values: a repeated option adds to the list rather than replacing it.
TEST(ParseOptions, CollectsEveryScenarioAndDisconnectSizeOfRepeatedLists) {
  // The backend's idle group gets "--scenario store" on top of its own list.
  const Options o = parse({"--web", ":1", "--mc", ":2", "--mongo", "mongodb://h/db", "--scenario", "idle,disconnect",
                           "--idle-conns", "5000", "--disconnect-at", "5000,1000", "--scenario", "store"});
  // No mode is given on this line, so this is the default.
  EXPECT_EQ(o.mode, Mode::Backend);
  // Scenarios keep the order in which they were given, across both options.
  EXPECT_EQ(o.scenarios, (std::vector<Scenario>{Scenario::Idle, Scenario::Disconnect, Scenario::Store}));
  // The sizes come out ascending although given as 5000,1000, and the default of 10000 is gone
  // rather than kept beside them. 5000 equals --idle-conns, the largest size allowed.
  EXPECT_EQ(o.disconnectAt, (std::vector<std::uint32_t>{1000, 5000}));
}

TEST(ParseOptions, PlacesPagesOnASecondNodeOnlyWhenGivenOne) {
  const Options one = parse(with({"--scenario", "relay"}));
  EXPECT_EQ(one.Nodes(), 1u);
  EXPECT_EQ(one.Web(1).port, 8001);  // every page on the one node
  EXPECT_EQ(one.cross, 0);
  EXPECT_EQ(one.noticeTimeout, 10);

  const Options two = parse(with({"--scenario", "relay,fanout", "--web2", ":8003", "--cross", "0.5", "--server-pid",
                                  "11", "--server-pid2", "12", "--engine-pid", "13", "--notice-timeout", "2"}));
  EXPECT_EQ(two.Nodes(), 2u);
  EXPECT_EQ(two.Web(0).port, 8001);
  EXPECT_EQ(two.Web(1).port, 8003);
  EXPECT_EQ(two.Web(1).host, "127.0.0.1");
  // One half has an exact binary form, so plain equality is enough.
  EXPECT_EQ(two.cross, 0.5);
  EXPECT_EQ(two.serverPid, 11);
  EXPECT_EQ(two.serverPid2, 12);
  EXPECT_EQ(two.enginePid, 13);
  EXPECT_EQ(two.noticeTimeout, 2);
  EXPECT_EQ(two.mc.host, "127.0.0.2");  // the game server stays on the first node's listener
}

// One refused command line, without the program's name. The message becomes part of a regular
// expression and may be just a fragment of the reason printed.
struct Refused {
  std::vector<std::string> args;
  const char* message;
};

class ParseOptionsRefuses : public testing::TestWithParam<Refused> {};

TEST_P(ParseOptionsRefuses, WithTheReasonAndTheUsageAndStatus2) {
  const Refused& c = GetParam();
  // The pattern is searched for in the child's standard error: the reason first, then the usage,
  // with anything in between, line breaks included.
  EXPECT_EXIT(parse(c.args), testing::ExitedWithCode(2), std::string(c.message) + "(.|\n)*usage: relayLoad");
}

// Asked for, the usage is no refusal: it alone goes to standard output (sent here to where the
// death test reads), with no reason line before it, and the status is 0.
TEST(ParseOptionsDeathTest, HelpPrintsTheUsageAndExitsWith0) {
  // The flag stands alone, without the otherwise required addresses and scenario, so help has to
  // be answered before those are checked.
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    EXPECT_EXIT(
        {
          ::dup2(STDERR_FILENO, STDOUT_FILENO);
          parse({flag});
        },
        testing::ExitedWithCode(0), "^usage: relayLoad");
  }
}

// Accepted as it stands, so a case built on it is refused for the words it adds. It must be
// defined after baseline, which it copies during static initialisation.
const std::vector<std::string> relay = with({"--scenario", "relay"});

// Several cases sit right beside a limit: 31 bytes under a minimum of 32, 61 threads over a
// maximum of 60, size 101 with 100 idle connections. The nan cases matter because nan compares
// false with every bound, so a test for "below 0 or above 1" alone would let it through.
INSTANTIATE_TEST_SUITE_P(
    Options, ParseOptionsRefuses,
    testing::Values(
        Refused{{"--mode", "baseline", "--mc", ":2", "--scenario", "relay"}, "'--web' is required"},
        Refused{baseline, "'--scenario' is required"},
        Refused{{"--web", ":1", "--mc", ":2", "--scenario", "relay"}, "--mongo is required in backend mode"},
        Refused{with({"--scenario", "relay,bogus"}), "unknown scenario"},
        Refused{with({"--mode", "other"}, relay), "unknown mode"},
        Refused{with({"--frob", "1"}, relay), "unrecognised option '--frob'"},
        Refused{with({"--pairs"}, relay), "'--pairs' is missing"},
        Refused{with({"--web", "nowhere"}, relay), "bad address for --web"},
        // A lexical cast would take -1 for a count of four billion.
        Refused{with({"--pairs", "-1"}, relay), "bad number for --pairs"},
        Refused{with({"--pairs", "12x"}, relay), "invalid"},
        Refused{with({"--inflight", "0"}, relay), "counts must be positive"},
        Refused{with({"--stuck-rcvbuf", "-5"}, relay), "counts must be positive"},
        Refused{with({"--scenario", "stuck,relay"}), "stuck runs in a group of its own"},
        Refused{with({"--stuck-share", "1"}, relay), "--stuck-share must be between 0 and 1"},
        Refused{with({"--stuck-frame", "31"}, relay), "--stuck-frame must be 32 to 65536 bytes"},
        Refused{with({"--scenario", "store"}), "store needs backend mode"},
        Refused{with({"--scenario", "idle", "--idle-conns", "100", "--disconnect-at", "50,101"}),
                "--disconnect-at sizes must be 1 to --idle-conns"},
        Refused{with({"--scenario", "idle", "--disconnect-at", "0"}), "--disconnect-at sizes must be 1"},
        Refused{with({"--scenario", "idle", "--disconnect-at", "-3"}), "bad number for --disconnect-at"},
        Refused{with({"--threads", "61"}, relay), "--threads must be 1 to 60"},
        Refused{with({"--duration", "0"}, relay), "times must be positive"},
        Refused{with({"--warmup", "-1"}, relay), "times must be positive"},
        Refused{with({"--notice-timeout", "0"}, relay), "times must be positive"},
        Refused{with({"--web2", "nowhere"}, relay), "bad address for --web2"},
        Refused{with({"--web2", ":3", "--cross", "1.5"}, relay), "--cross must be 0 to 1"},
        Refused{with({"--web2", ":3", "--cross", "-0.5"}, relay), "--cross must be 0 to 1"},
        Refused{with({"--web2", ":3", "--cross", "nan"}, relay), "--cross must be 0 to 1"},
        Refused{with({"--cross", "0.5"}, relay), "--cross and --server-pid2 need --web2"},
        Refused{with({"--rate", "-1"}, relay), "--rate must be 0 to 1e8"},
        Refused{with({"--rate", "nan"}, relay), "--rate must be 0 to 1e8"},
        Refused{with({"--rate", "1e9"}, relay), "--rate must be 0 to 1e8"},
        Refused{with({"--server-pid2", "7"}, relay), "--cross and --server-pid2 need --web2"},
        Refused{with({"--web2", ":3", "--syscalls", "perf"}, relay), "--syscalls counts one server's calls"}));

}  // namespace
}  // namespace bench::load
