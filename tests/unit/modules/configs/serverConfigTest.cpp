/*
 * Feeds YAML text to ParseServerConfig and hand-built Config values to CheckServerConfig, then
 * compares the outcome with expected fields, reported keys or exact error text. Parsing deals with
 * syntax, duplicate keys and value kinds, while checking deals with ranges and addresses, so the
 * two are tested apart and the check tests need no YAML. A parse gives back a pair of Config and
 * error, and can also fill a list of keys it does not know, which are not errors. Expected configs
 * start from the defaults and go through fieldsOf for comparison; the size limits, timeouts and
 * admin host have assertions of their own.
 */
#include "modules/configs/serverConfig/serverConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "unknownKeyPrinting.h"

namespace {

using serverConfig::Config;
using serverConfig::UnknownKey;

// Ties references to the compared members into a tuple, which gives equality and a readable
// failure without an operator== on Config. The tuple points into c, so c must outlive it; a
// temporary argument lasts just to the end of the full expression. Message and queue sizes,
// timeouts and the admin host are not in the tuple, so a difference there goes unnoticed unless a
// test compares them itself.
auto fieldsOf(const Config& c) {
  const auto& m = c.MongoDB;
  const auto& mc = c.Servers.MinecraftServer;
  const auto& w = c.Servers.WebServer;
  return std::tie(c.Debug, c.OrvSettingsConfigPath, m.Hostname, m.Port, m.Database, m.Username, m.Password, mc.Host,
                  mc.AccessKey, w.Host, w.AllowedOrigins, w.HasAllowedOrigins, w.MaxLoginFailuresPerMinute,
                  w.TrustedProxies);
}

// Starts from a default Config, so a caller names just the fields that differ and the other fields
// follow the defaults if those change.
Config with(const std::function<void(Config&)>& set) {
  Config c;
  set(c);
  return c;
}

// Covers what becomes of a value once its key matches exactly. Scalars for text fields keep their
// spelling: 8080 becomes "8080" and 1.50 stays "1.50", not "1.5". A null value leaves a field at
// its default, so the login limit stays 20. Keys that match no field are collected and the parse
// still succeeds.
TEST(ParseServerConfig, FillsFieldsByExactKeys) {
  const Config full = with([](Config& c) {
    c.Debug = true;
    c.OrvSettingsConfigPath = "settings.yaml";
    // Positional initialisation: hostname, port, database, username, password. All five are
    // strings, so swapping two members in the struct would still compile and would show up here as
    // a mismatch.
    c.MongoDB = {"127.0.0.1", "27017", "orv", "relay", "s3cret"};
    c.Servers.MinecraftServer = {":8080", "key"};
    c.Servers.WebServer.Host = "127.0.0.1:8081";
    c.Servers.WebServer.AllowedOrigins = "https://a.example,https://b.example";
    // Records that the key was present, apart from its value. An allowed_origins key with nothing
    // after it gives true with an empty list, while a document without the key gives false, and
    // the two must stay distinguishable.
    c.Servers.WebServer.HasAllowedOrigins = true;
    c.Servers.WebServer.MaxLoginFailuresPerMinute = 5;
    c.Servers.WebServer.TrustedProxies = "10.0.0.1, 10.0.0.2";
  });
  struct Case {
    const char* name;
    std::string_view yaml;
    Config expected;
    // The empty default lets a row leave this out, and such a row then asserts that no unknown key
    // was reported.
    std::vector<std::string> unknown = {};  // paths of the keys that name no field
  } cases[] = {
      {"empty document", "", Config{}},
      {"comments only", "# nothing here\n", Config{}},
      {"every field",
       "debug: true\n"
       "orv_settings_config_path: settings.yaml\n"
       "mongodb:\n"
       "  hostname: 127.0.0.1\n"
       "  port: 27017\n"
       "  database: orv\n"
       "  username: relay\n"
       "  password: \"s3cret\"\n"
       "servers:\n"
       "  minecraft:\n"
       "    host: \":8080\"\n"
       "    access_key: key\n"
       "  web:\n"
       "    host: 127.0.0.1:8081\n"
       "    allowed_origins: https://a.example,https://b.example\n"
       "    max_login_failures_per_minute: 5\n"
       "    trusted_proxies: 10.0.0.1, 10.0.0.2\n",
       full},
      {"unknown keys ignored", "extra: [1, 2]\nmongodb:\n  hostname: h\n  other: {a: 1}\nservers:\n  lobby: x\n",
       with([](Config& c) { c.MongoDB.Hostname = std::string("h"); }), {"extra", "mongodb.other", "servers.lobby"}},
      {"key case matters", "Debug: true\nMongoDB:\n  hostname: h\n", Config{}, {"Debug", "MongoDB"}},
      {"null values leave fields empty", "debug:\nmongodb:\n  hostname:\n  port: ~\nservers:\n", Config{}},
      {"numbers and booleans as text", "mongodb:\n  port: 8080\n  password: true\n  username: 1.50\n",
       with([](Config& c) { c.MongoDB = {"", "8080", "", "1.50", "true"}; })},
      {"yes is a boolean", "debug: yes\n", with([](Config& c) { c.Debug = true; })},
      {"off is a boolean", "debug: off\n", Config{}},
      {"allowed_origins present but empty", "servers:\n  web:\n    allowed_origins:\n",
       with([](Config& c) { c.Servers.WebServer.HasAllowedOrigins = true; })},
      {"login limit off, one proxy quoted", "servers:\n  web:\n    max_login_failures_per_minute: 0\n"
       "    trusted_proxies: \"127.0.0.4\"\n",
       with([](Config& c) {
         // Zero differs from the default of 20, so this row fails if the parser takes a zero for a
         // missing value.
         c.Servers.WebServer.MaxLoginFailuresPerMinute = 0;
         c.Servers.WebServer.TrustedProxies = "127.0.0.4";
       })},
      {"null login keys keep their defaults", "servers:\n  web:\n    max_login_failures_per_minute:\n    trusted_proxies:\n",
       Config{}},
      {"login keys misspelt", "servers:\n  web:\n    max_login_failure_per_minute: 1\n    trusted_proxy: 10.0.0.1\n",
       Config{}, {"servers.web.max_login_failure_per_minute", "servers.web.trusted_proxy"}},
  };
  for (const auto& c : cases) {
    // A fresh list for each row, so keys reported for one document cannot be counted against the
    // next.
    std::vector<UnknownKey> unknown;
    const auto [out, err] = serverConfig::ParseServerConfig(c.yaml, &unknown);
    // Ends the whole test at the first row that fails to parse, since comparing fields after an
    // error would only add noise.
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(fieldsOf(out), fieldsOf(c.expected)) << c.name;
    std::vector<std::string> paths;
    // Keeps the paths and drops the suggestions, which the next test compares in full.
    for (const auto& k : unknown) paths.push_back(k.Path);
    EXPECT_EQ(paths, c.unknown) << c.name;
  }
}

// Each expected entry pairs the dotted path of the unknown key with the full path of the known key
// it resembles, or with an empty string when none is near. Suggestions come from the same level:
// servers.web.allowed_orgins leads to servers.web.allowed_origins. An unknown mapping is reported
// once and its children are not listed. The last row holds the known keys and expects an empty
// list, so a key added to the reader belongs there too.
TEST(ParseServerConfig, NamesUnknownKeysWithTheirPathAndTheKnownKeyTheyMisspell) {
  struct Case {
    const char* name;
    std::string_view yaml;
    std::vector<UnknownKey> expected;
  } cases[] = {
      {"typo inside a known mapping", "servers:\n  web:\n    host: a\n    allowed_orgins: https://a.example\n",
       {{"servers.web.allowed_orgins", "servers.web.allowed_origins"}}},
      {"typo in the store settings", "mongodb:\n  hostnme: h\n  port: 1\n", {{"mongodb.hostnme", "mongodb.hostname"}}},
      {"letter case at the top", "Debug: true\n", {{"Debug", "debug"}}},
      {"letter case in a flow mapping", "servers: {admin: {Host: x}}\n", {{"servers.admin.Host", "servers.admin.host"}}},
      {"typo of a mapping's key", "timeout:\n  write_stall: 1\n", {{"timeout", "timeouts"}}},
      {"whole unknown mapping once", "servers:\n  lobby:\n    host: a\n    access_key: b\n", {{"servers.lobby", ""}}},
      {"unknown key without a value", "mongodb:\n  replica_set:\n", {{"mongodb.replica_set", ""}}},
      {"keys that are not text", "mongodb:\n  ? [a, b]\n  : 1\n  ~: 2\n", {{"mongodb.[a, b]", ""}, {"mongodb.~", ""}}},
      {"every level, in document order",
       "extra: 1\nservers:\n  minecraft:\n    acess_key: k\n  web:\n    max_queue_byte: 2\ntimeouts:\n  shutdown: 1\n",
       {{"extra", ""},
        {"servers.minecraft.acess_key", "servers.minecraft.access_key"},
        {"servers.web.max_queue_byte", "servers.web.max_queue_bytes"},
        {"timeouts.shutdown", ""}}},
      {"every known key",
       "debug: true\norv_settings_config_path: s\n"
       "mongodb: {hostname: h, port: 1, database: d, username: u, password: p}\n"
       "servers:\n"
       "  minecraft: {host: a, access_key: k, max_message_bytes: 1, max_queue_bytes: 2}\n"
       "  web: {host: b, allowed_origins: o, max_message_bytes: 3, max_queue_bytes: 4, max_login_failures_per_minute: 5,\n"
       "        trusted_proxies: 10.0.0.1}\n"
       "  admin: {host: c}\n"
       "timeouts: {write_stall: 1, request_head: 2, keep_alive_idle: 3, store_operation: 4, shutdown_grace: 5}\n",
       {}},
  };
  for (const auto& c : cases) {
    std::vector<UnknownKey> unknown;
    const auto err = serverConfig::ParseServerConfig(c.yaml, &unknown).second;
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    // Compares whole vectors, so order, duplicates and suggestions count as well as paths. The
    // multi-level row relies on this to pin document order.
    EXPECT_EQ(unknown, c.expected) << c.name;
  }
}

// Guards against a suggestion being applied as if it were the correct key. The second document
// adds Debug, Host, allowed_orgins and max_message_byte with values unlike those in effect, so any
// of them leaking into its neighbour would change a compared field.
TEST(ParseServerConfig, AnUnknownKeyChangesNoKnownValue) {
  const std::string_view known = "debug: false\nservers:\n  web:\n    host: a\n";
  // The list of unknown keys is an optional argument; leaving it out must not turn an unknown key
  // into an error, as the second call shows.
  const auto [plain, plainErr] = serverConfig::ParseServerConfig(known);
  ASSERT_FALSE(plainErr) << plainErr.Text();
  const auto [withTypos, typosErr] = serverConfig::ParseServerConfig(
      "Debug: true\nservers:\n  web:\n    host: a\n    Host: b\n    allowed_orgins: x\n    max_message_byte: 7\n");
  ASSERT_FALSE(typosErr) << typosErr.Text();
  EXPECT_EQ(fieldsOf(withTypos), fieldsOf(plain));
  // Needs its own line because fieldsOf leaves the size limits out; without it, max_message_byte:
  // 7 could slip into the limit unseen.
  EXPECT_EQ(withTypos.Servers.WebServer.MaxMessageBytes, plain.Servers.WebServer.MaxMessageBytes);
}

// A value of the wrong kind under each key the readers know, nested as the dotted path says.
TEST(ParseServerConfig, EveryValueErrorNamesItsKey) {
  struct Case {
    // The path serves twice: it is the recipe for the document and the name expected in the
    // message. The kind is the wording the parser uses for what it wanted, such as "an integer"
    // for sizes but "a number" for timeouts, which may have fractions.
    std::string_view path, kind;
  } cases[] = {
      {"debug", "a boolean"},
      {"orv_settings_config_path", "a text"},
      {"mongodb", "a mapping"},
      {"mongodb.hostname", "a text"},
      {"mongodb.port", "a text"},
      {"mongodb.database", "a text"},
      {"mongodb.username", "a text"},
      {"mongodb.password", "a text"},
      {"servers", "a mapping"},
      {"servers.minecraft", "a mapping"},
      {"servers.minecraft.host", "a text"},
      {"servers.minecraft.access_key", "a text"},
      {"servers.minecraft.max_message_bytes", "an integer"},
      {"servers.minecraft.max_queue_bytes", "an integer"},
      {"servers.web", "a mapping"},
      {"servers.web.host", "a text"},
      {"servers.web.allowed_origins", "a text"},
      {"servers.web.max_message_bytes", "an integer"},
      {"servers.web.max_queue_bytes", "an integer"},
      {"servers.web.max_login_failures_per_minute", "an integer"},
      {"servers.web.trusted_proxies", "a text"},
      {"servers.admin", "a mapping"},
      {"servers.admin.host", "a text"},
      {"timeouts", "a mapping"},
      {"timeouts.write_stall", "a number"},
      {"timeouts.request_head", "a number"},
      {"timeouts.keep_alive_idle", "a number"},
      {"timeouts.store_operation", "a number"},
      {"timeouts.shutdown_grace", "a number"},
  };
  for (const auto& c : cases) {
    std::string yaml, indent;
    int line = 0;
    for (std::size_t start = 0;;) {
      const std::size_t dot = c.path.find('.', start);
      // For the last segment dot is npos, and npos - start is a huge count that substr cuts down
      // to the rest of the path.
      yaml += indent + std::string(c.path.substr(start, dot - start)) + ":";
      // Counted before the break, so the last key's line is included and the number starts from 1
      // as in the parser's messages.
      ++line;
      if (dot == std::string_view::npos) break;
      yaml += "\n";
      indent += "  ";
      start = dot + 1;
    }
    // A sequence fits none of the kinds in the table, so one wrong value serves scalars and
    // mappings alike. It sits on the line of the last key, which is the line the error has to
    // report.
    yaml += " [1]\n";
    const auto err = serverConfig::ParseServerConfig(yaml).second;
    EXPECT_TRUE(err) << yaml;
    EXPECT_EQ(err.Text(), "yaml: line " + std::to_string(line) + ": cannot unmarshal a sequence into " +
                         std::string(c.path) + " (" + std::string(c.kind) + ")");
  }
}

TEST(ParseServerConfig, RefusesWrongKindsDuplicatesAndBrokenYaml) {
  struct Case {
    const char* name;
    std::string_view yaml;
    std::string_view error;  // the whole text when it starts with "yaml: line"
  } cases[] = {
      {"duplicate top-level key", "debug: true\nmongodb:\n  port: 1\ndebug: false\n",
       R"(yaml: line 4: mapping key "debug" already defined at line 1)"},
      {"duplicate nested key", "servers:\n  web:\n    host: a\n    host: b\n",
       R"(yaml: line 4: mapping key "host" already defined at line 3)"},
      {"duplicate inside an ignored key", "extra:\n  a: 1\n  a: 2\n",
       R"(yaml: line 3: mapping key "a" already defined at line 2)"},
      {"debug not a boolean", "debug: maybe\n", R"(yaml: line 1: cannot unmarshal "maybe" into debug (a boolean))"},
      {"debug quoted", "debug: \"true\"\n", R"(yaml: line 1: cannot unmarshal "true" into debug (a boolean))"},
      {"mapping for a text", "mongodb:\n  port:\n    a: 1\n",
       "yaml: line 3: cannot unmarshal a mapping into mongodb.port (a text)"},
      {"sequence for a text", "servers:\n  web:\n    host: [a, b]\n",
       "yaml: line 3: cannot unmarshal a sequence into servers.web.host (a text)"},
      {"text for a mapping", "mongodb: abc\n", R"(yaml: line 1: cannot unmarshal "abc" into mongodb (a mapping))"},
      {"document not a mapping", "hello\n", R"(yaml: line 1: cannot unmarshal "hello" into config (a mapping))"},
      {"size not an integer", "servers:\n  web:\n    max_message_bytes: 1MiB\n",
       R"(yaml: line 3: cannot unmarshal "1MiB" into servers.web.max_message_bytes (an integer))"},
      {"login limit not an integer", "servers:\n  web:\n    max_login_failures_per_minute: 2.5\n",
       R"(yaml: line 3: cannot unmarshal "2.5" into servers.web.max_login_failures_per_minute (an integer))"},
      {"time not a number", "timeouts:\n  write_stall: soon\n",
       R"(yaml: line 2: cannot unmarshal "soon" into timeouts.write_stall (a number))"},
      {"not YAML", "mongodb: [1\n", "yaml: line 2: "},
      {"bad indentation", "a: b: c\n", "yaml: line 1: "},
  };
  for (const auto& c : cases) {
    const auto [out, err] = serverConfig::ParseServerConfig(c.yaml);
    EXPECT_TRUE(err) << c.name;
    // An expected text ending in ": " is a prefix: for broken syntax just the line number is
    // pinned and the wording after it is left open. Other rows must match to the last character,
    // so a full message added here must not end in a colon and a blank.
    if (c.error.ends_with(": "))
      EXPECT_TRUE(err.Text().starts_with(c.error)) << c.name << ": " << err.Text();
    else
      EXPECT_EQ(err.Text(), c.error) << c.name;
    // Some rows hold a good value ahead of the bad one, such as debug: true before the repeated
    // debug, so this shows that values already read are dropped and the defaults come back.
    EXPECT_EQ(fieldsOf(out), fieldsOf(Config{})) << c.name << ": a failed parse hands back no half-read config";
  }
}

// Parses an empty document for the defaults, then one that sets these fields to other values, so a
// reader that ignored a key would be caught by the second half.
TEST(ParseServerConfig, ReadsLimitsTimeoutsAndTheAdminListenerWithTheirDefaults) {
  const auto [defaults, defaultsErr] = serverConfig::ParseServerConfig("");
  ASSERT_FALSE(defaultsErr) << defaultsErr.Text();
  EXPECT_EQ(defaults.Servers.WebServer.MaxMessageBytes, 1 << 20);
  EXPECT_EQ(defaults.Servers.WebServer.MaxQueueBytes, 1 << 20);
  EXPECT_EQ(defaults.Servers.MinecraftServer.MaxMessageBytes, 1 << 20);
  // 16 << 20 is 16777216 bytes, sixteen times the web queue's 1 << 20, so the two queue defaults
  // must not be merged into one.
  EXPECT_EQ(defaults.Servers.MinecraftServer.MaxQueueBytes, 16 << 20);
  EXPECT_EQ(defaults.Servers.AdminServer.Host, "");
  EXPECT_EQ(defaults.Servers.WebServer.MaxLoginFailuresPerMinute, 20);
  EXPECT_EQ(defaults.Servers.WebServer.TrustedProxies, "");
  EXPECT_EQ(defaults.Timeouts.WriteStall, 10);
  EXPECT_EQ(defaults.Timeouts.RequestHead, 30);
  EXPECT_EQ(defaults.Timeouts.KeepAliveIdle, 60);
  EXPECT_EQ(defaults.Timeouts.StoreOperation, 30);
  EXPECT_EQ(defaults.Timeouts.ShutdownGrace, 5);

  const auto [set, setErr] =
      serverConfig::ParseServerConfig("servers:\n"
                                      "  web: {max_message_bytes: 100, max_queue_bytes: 0x200}\n"
                                      "  minecraft: {max_message_bytes: 300, max_queue_bytes: 400}\n"
                                      "  admin: {host: 127.0.0.1:9090}\n"
                                      "timeouts: {write_stall: 0.5, request_head: 2, keep_alive_idle: 3,\n"
                                      "           store_operation: 4.25, shutdown_grace: 1}\n");
  ASSERT_FALSE(setErr) << setErr.Text();
  EXPECT_EQ(set.Servers.WebServer.MaxMessageBytes, 100);
  // Written as 0x200 in the document: integers may be hexadecimal, and 2 * 256 gives 512.
  EXPECT_EQ(set.Servers.WebServer.MaxQueueBytes, 512);
  EXPECT_EQ(set.Servers.MinecraftServer.MaxMessageBytes, 300);
  EXPECT_EQ(set.Servers.MinecraftServer.MaxQueueBytes, 400);
  EXPECT_EQ(set.Servers.AdminServer.Host, "127.0.0.1:9090");
  // Exact comparison is sound here because 0.5, like 4.25 below, has an exact binary form; a value
  // such as 0.1 would depend on how the text is rounded.
  EXPECT_EQ(set.Timeouts.WriteStall, 0.5);
  EXPECT_EQ(set.Timeouts.RequestHead, 2);
  EXPECT_EQ(set.Timeouts.KeepAliveIdle, 3);
  EXPECT_EQ(set.Timeouts.StoreOperation, 4.25);
  EXPECT_EQ(set.Timeouts.ShutdownGrace, 1);
}

// Zero is treated differently by field: sizes, timeouts and throttle_addresses must be above zero,
// while the login limit accepts zero and refuses negatives. Timeouts also have an upper bound,
// since 1e10 seconds is refused with the same message as a negative value. Proxy entries must be
// bare addresses, so a port or a host name fails, and the message quotes the one bad entry instead
// of the whole list.
TEST(CheckServerConfig, RefusesValuesOutOfRangeNamingTheKey) {
  struct Case {
    // Changes a single field of a default Config, so the error can come from nothing else.
    std::function<void(Config&)> set;
    std::string_view error;
  } cases[] = {
      {[](Config& c) { c.Servers.WebServer.MaxMessageBytes = 0; }, "servers.web.max_message_bytes must be positive"},
      {[](Config& c) { c.Servers.WebServer.MaxQueueBytes = 0; }, "servers.web.max_queue_bytes must be positive"},
      {[](Config& c) { c.Servers.MinecraftServer.MaxMessageBytes = -5; },
       "servers.minecraft.max_message_bytes must be positive"},
      {[](Config& c) { c.Servers.MinecraftServer.MaxQueueBytes = -1; },
       "servers.minecraft.max_queue_bytes must be positive"},
      {[](Config& c) { c.Timeouts.WriteStall = 0; }, "timeouts.write_stall must be a positive number of seconds"},
      {[](Config& c) { c.Timeouts.RequestHead = 0; }, "timeouts.request_head must be a positive number of seconds"},
      {[](Config& c) { c.Timeouts.KeepAliveIdle = -1; },
       "timeouts.keep_alive_idle must be a positive number of seconds"},
      {[](Config& c) { c.Timeouts.StoreOperation = -3; },
       "timeouts.store_operation must be a positive number of seconds"},
      {[](Config& c) { c.Timeouts.ShutdownGrace = 1e10; },
       "timeouts.shutdown_grace must be a positive number of seconds"},
      {[](Config& c) { c.Servers.WebServer.MaxLoginFailuresPerMinute = -1; },
       "servers.web.max_login_failures_per_minute must not be negative"},
      {[](Config& c) { c.Servers.WebServer.TrustedProxies = "10.0.0.1, proxy.internal"; },
       R"(servers.web.trusted_proxies: "proxy.internal" is not an IPv4 or IPv6 address)"},
      {[](Config& c) { c.Servers.WebServer.TrustedProxies = "10.0.0.1,10.0.0.256"; },
       R"(servers.web.trusted_proxies: "10.0.0.256" is not an IPv4 or IPv6 address)"},
      {[](Config& c) { c.Servers.WebServer.TrustedProxies = "10.0.0.1:80"; },
       R"(servers.web.trusted_proxies: "10.0.0.1:80" is not an IPv4 or IPv6 address)"},
      {[](Config& c) { c.Servers.WebServer.TrustedProxies = "[::1]:80"; },
       R"(servers.web.trusted_proxies: "[::1]:80" is not an IPv4 or IPv6 address)"},
      {[](Config& c) { c.Servers.WebServer.MaxAdmissionFailuresPerMinute = -1; },
       "servers.web.max_admission_failures_per_minute must not be negative"},
      {[](Config& c) { c.Servers.WebServer.MaxConnectionsPerAddress = -1; },
       "servers.web.max_connections_per_address must not be negative"},
      {[](Config& c) { c.Servers.WebServer.MaxConnectionsPerToken = -2; },
       "servers.web.max_connections_per_token must not be negative"},
      {[](Config& c) { c.Servers.MinecraftServer.MaxLoggedFramesPerSecond = -1; },
       "servers.minecraft.max_logged_frames_per_second must not be negative"},
      {[](Config& c) { c.Servers.WebServer.ThrottleAddresses = 0; }, "servers.web.throttle_addresses must be positive"},
      // The listeners bind IPv4 only: an IPv6 host is refused rather than left without a listener.
      {[](Config& c) { c.Servers.WebServer.Host = "[::1]:8080"; },
       R"(servers.web.host: "[::1]:8080" is an IPv6 address; the listeners listen on IPv4 only (use an IPv4 address or an empty host))"},
      {[](Config& c) { c.Servers.MinecraftServer.Host = "[::]:8081"; },
       R"(servers.minecraft.host: "[::]:8081" is an IPv6 address; the listeners listen on IPv4 only (use an IPv4 address or an empty host))"},
      {[](Config& c) { c.Servers.AdminServer.Host = "::1:9090"; },
       R"(servers.admin.host: "::1:9090" is an IPv6 address; the listeners listen on IPv4 only (use an IPv4 address or an empty host))"},
  };
  // The defaults have to pass first, otherwise the rows below could fail for a reason unrelated to
  // the field they change.
  EXPECT_FALSE(serverConfig::CheckServerConfig(Config{})) << serverConfig::CheckServerConfig(Config{}).Text();
  const auto accepted = with([](Config& c) {
    c.Servers.WebServer.MaxLoginFailuresPerMinute = 0;  // no limit
    // Blanks around entries are trimmed and empty entries skipped, so the doubled and trailing
    // commas do no harm and four addresses remain. IPv6 is accepted here, unlike in the listener
    // hosts below.
    c.Servers.WebServer.TrustedProxies = " 10.0.0.1 ,, 127.0.0.4, 2001:db8::1, ::1,";
    c.Servers.WebServer.Host = "127.0.0.1:8080";
    // An empty host before the port is accepted, as are an IPv4 address and a name in the lines
    // around it.
    c.Servers.MinecraftServer.Host = ":8081";
    c.Servers.AdminServer.Host = "localhost:9090";
  });
  EXPECT_FALSE(serverConfig::CheckServerConfig(accepted)) << serverConfig::CheckServerConfig(accepted).Text();
  for (const auto& c : cases) {
    const auto err = serverConfig::CheckServerConfig(with(c.set));
    EXPECT_TRUE(err) << c.error;
    EXPECT_EQ(err.Text(), c.error);
  }
}

}  // namespace
