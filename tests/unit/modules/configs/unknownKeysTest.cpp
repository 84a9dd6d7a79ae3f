/*
 * Checks how a misspelt configuration key is matched against the known ones and how the resulting
 * warning reads. ClosestKey is given a key and the names allowed at its level and returns the
 * nearest or nothing; UnknownKeyLine turns a path, an optional suggestion and a file name into one
 * line of text.
 */
#include "modules/configs/serverConfig/unknownKeys.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using serverConfig::UnknownKey;

const std::vector<std::string> topKeys = {"debug", "orv_settings_config_path", "mongodb", "servers", "timeouts"};
const std::vector<std::string> mongoKeys = {"hostname", "port", "database", "username", "password"};
const std::vector<std::string> webKeys = {"host", "allowed_origins", "max_message_bytes", "max_queue_bytes"};
const std::vector<std::string> codeKeys = {"letters", "length"};

// Letter case costs no edits: MongoDB differs from mongodb in three letters and still matches. The
// allowance grows with length: hostnm may be two edits from hostname, but host may not be two from
// port. So prot finds port just because a swap counts as one edit.
TEST(ClosestKey, SuggestsNearKeysOnlyAndCaseDifferencesAlways) {
  struct Case {
    std::string_view key;
    // A reference member: brace initialisation keeps the temporary vectors in the last two rows
    // alive as long as the array.
    const std::vector<std::string>& known;
    std::optional<std::string> expected;
  } cases[] = {
      {"allowed_orgins", webKeys, "allowed_origins"},    // a letter dropped
      {"max_mesage_bytes", webKeys, "max_message_bytes"},
      {"hostnme", mongoKeys, "hostname"},
      {"hostnm", mongoKeys, "hostname"},                   // two edits: allowed for eight letters
      {"hostn", mongoKeys, std::nullopt},                  // three are too many
      {"lenght", codeKeys, "length"},                      // two neighbours swapped: one edit
      {"prot", mongoKeys, "port"},
      {"Debug", topKeys, "debug"},
      {"DEBUG", topKeys, "debug"},
      {"MongoDB", topKeys, "mongodb"},
      {"Hostnme", mongoKeys, "hostname"},                  // case and a typo together
      {"timeout", topKeys, "timeouts"},
      {"host", mongoKeys, std::nullopt},                   // two edits from "port": too many for four letters
      {"extra", topKeys, std::nullopt},
      {"", mongoKeys, std::nullopt},
      {"debug", {}, std::nullopt},
      {"hots", std::vector<std::string>{"host", "hots_"}, "host"},  // equally near: the first
  };
  for (const auto& c : cases) EXPECT_EQ(serverConfig::ClosestKey(c.key, c.known), c.expected) << c.key;
}

// An empty suggestion drops the whole "did you mean" part. Quoting applies to the key; the file
// name with a blank stays bare.
TEST(UnknownKeyLine, NamesTheKeyTheFileAndTheSuggestion) {
  struct Case {
    UnknownKey key;
    std::string_view file;
    std::string_view line;
  } cases[] = {
      {{"servers.web.allowed_orgins", "servers.web.allowed_origins"}, "config.yaml",
       "unknown key servers.web.allowed_orgins in config.yaml (did you mean servers.web.allowed_origins?)"},
      {{"extra", ""}, "conf/orv settings.yaml", "unknown key extra in conf/orv settings.yaml"},
      // Quoted so that one key stays one readable line.
      {{"mongodb.host name", "mongodb.hostname"}, "config.yaml",
       R"(unknown key "mongodb.host name" in config.yaml (did you mean mongodb.hostname?))"},
      {{"a\nb", ""}, "config.yaml", R"(unknown key "a\nb" in config.yaml)"},
  };
  for (const auto& c : cases) EXPECT_EQ(serverConfig::UnknownKeyLine(c.key, c.file), c.line);
}

}  // namespace
