#include "modules/configs/orvSettingsConfig/orvSettingsConfig.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "modules/configs/orvSettingsConfig/settingsCheck.h"

namespace {

using orvSettingsConfig::Config;
using orvSettingsConfig::VoiceWebCode;

TEST(ParseOrvSettingsConfig, ReadsLettersAndLength) {
  struct Case {
    std::string_view yaml;
    std::optional<VoiceWebCode> expected;  // none: refused
  } cases[] = {
      {"", VoiceWebCode{}},
      {"voice_web_code:\n  letters: ABC123\n  length: 6\n", VoiceWebCode{"ABC123", 6}},
      {"voice_web_code:\n  letters: ABC\n", VoiceWebCode{"ABC", 0}},
      {"voice_web_code:\n  letters: 12345\n  length: +7\n", VoiceWebCode{"12345", 7}},
      {"voice_web_code:\n  length: -3\n", VoiceWebCode{"", -3}},  // parses; the check refuses it
      {"voice_web_code:\n  length: 0x10\n", VoiceWebCode{"", 16}},
      {"voice_web_code:\n  length:\n", VoiceWebCode{}},
      {"voice_web_code:\n  Length: 5\nother: 1\n", VoiceWebCode{}},
      {"voice_web_code:\n  length: -9223372036854775808\n", VoiceWebCode{"", INT64_MIN}},
      {"voice_web_code:\n  length: abc\n", std::nullopt},
      {"voice_web_code:\n  length: 1.5\n", std::nullopt},
      {"voice_web_code:\n  length: \"6\"\n", std::nullopt},
      {"voice_web_code:\n  length: 9223372036854775808\n", std::nullopt},
      {"voice_web_code:\n  length: [6]\n", std::nullopt},
      {"voice_web_code:\n  letters: {a: b}\n", std::nullopt},
      {"voice_web_code: ABC\n", std::nullopt},
      {"voice_web_code:\n  length: 1\n  length: 2\n", std::nullopt},
      {"voice_web_code:\n  letters: A\nvoice_web_code:\n  letters: B\n", std::nullopt},
  };
  for (const auto& c : cases) {
    Config out;
    std::string error;
    const bool ok = orvSettingsConfig::ParseOrvSettingsConfig(c.yaml, out, error);
    ASSERT_EQ(ok, c.expected.has_value()) << c.yaml << error;
    if (!ok) {
      EXPECT_TRUE(error.starts_with("yaml: line ")) << error;
      continue;
    }
    EXPECT_EQ(out.VoiceWebCode.Letters, c.expected->Letters) << c.yaml;
    EXPECT_EQ(out.VoiceWebCode.Length, c.expected->Length) << c.yaml;
  }
}

TEST(ParseOrvSettingsConfig, NamesTheFieldOfAWrongKind) {
  Config out;
  std::string error;
  EXPECT_FALSE(orvSettingsConfig::ParseOrvSettingsConfig("voice_web_code:\n  length: abc\n", out, error));
  EXPECT_EQ(error, R"(yaml: line 2: cannot unmarshal "abc" into voice_web_code.length (an integer))");
}

TEST(CheckOrvSettingsConfig, RefusesSettingsThatCannotGiveACode) {
  struct Case {
    VoiceWebCode code;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {{"", 0}, ""},
      {{"AB", 0}, ""},
      {{"AB", 4}, ""},
      {{"A", 1}, ""},
      {{"AB", -1}, "voice_web_code.length must not be negative"},
      {{"", -1}, "voice_web_code.length must not be negative"},
      {{"", 5}, "voice_web_code.letters must not be empty when length is positive"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(orvSettingsConfig::CheckOrvSettingsConfig(Config{c.code}, error), c.error.empty())
        << c.code.Letters << "/" << c.code.Length;
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
