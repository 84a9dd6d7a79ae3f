#include "modules/configs/serverConfig/serverConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

namespace {

using serverConfig::Config;

auto fieldsOf(const Config& c) {
  const auto& m = c.MongoDB;
  const auto& mc = c.Servers.MinecraftServer;
  const auto& w = c.Servers.WebServer;
  return std::tie(c.Debug, c.OrvSettingsConfigPath, m.Hostname, m.Port, m.Database, m.Username, m.Password, mc.Host,
                  mc.AccessKey, w.Host, w.AllowedOrigins, w.HasAllowedOrigins);
}

Config with(const std::function<void(Config&)>& set) {
  Config c;
  set(c);
  return c;
}

TEST(ParseServerConfig, FillsFieldsByExactKeys) {
  const Config full = with([](Config& c) {
    c.Debug = true;
    c.OrvSettingsConfigPath = "settings.yaml";
    c.MongoDB = {"127.0.0.1", "27017", "orv", "relay", "s3cret"};
    c.Servers.MinecraftServer = {":8080", "key"};
    c.Servers.WebServer = {"127.0.0.1:8081", "https://a.example,https://b.example", true};
  });
  struct Case {
    const char* name;
    std::string_view yaml;
    Config expected;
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
       "    allowed_origins: https://a.example,https://b.example\n",
       full},
      {"unknown keys ignored", "extra: [1, 2]\nmongodb:\n  hostname: h\n  other: {a: 1}\nservers:\n  lobby: x\n",
       with([](Config& c) { c.MongoDB.Hostname = std::string("h"); })},
      {"key case matters", "Debug: true\nMongoDB:\n  hostname: h\n", Config{}},
      {"null values leave fields empty", "debug:\nmongodb:\n  hostname:\n  port: ~\nservers:\n", Config{}},
      {"numbers and booleans as text", "mongodb:\n  port: 8080\n  password: true\n  username: 1.50\n",
       with([](Config& c) { c.MongoDB = {"", "8080", "", "1.50", "true"}; })},
      {"yes is a boolean", "debug: yes\n", with([](Config& c) { c.Debug = true; })},
      {"off is a boolean", "debug: off\n", Config{}},
      {"allowed_origins present but empty", "servers:\n  web:\n    allowed_origins:\n",
       with([](Config& c) { c.Servers.WebServer.HasAllowedOrigins = true; })},
  };
  for (const auto& c : cases) {
    Config out;
    std::string error;
    ASSERT_TRUE(serverConfig::ParseServerConfig(c.yaml, out, error)) << c.name << ": " << error;
    EXPECT_EQ(fieldsOf(out), fieldsOf(c.expected)) << c.name;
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
      {"not YAML", "mongodb: [1\n", "yaml: line 2: "},
      {"bad indentation", "a: b: c\n", "yaml: line 1: "},
  };
  for (const auto& c : cases) {
    Config out;
    out.MongoDB.Hostname = "untouched";
    std::string error;
    EXPECT_FALSE(serverConfig::ParseServerConfig(c.yaml, out, error)) << c.name;
    if (c.error.ends_with(": "))
      EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
    else
      EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(out.MongoDB.Hostname, "untouched") << c.name;
  }
}

}  // namespace
