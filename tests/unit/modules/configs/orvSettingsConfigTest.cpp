/*
 * Checks the settings file in two stages: the parser turns YAML text into letters and a length,
 * and a separate check decides whether those values can give a code. The parser tests cover
 * accepted spellings, error texts with line and key, and the list of unknown keys. A negative
 * length shows the split, since it parses and is refused only by the check.
 */
#include "modules/configs/orvSettingsConfig/orvSettingsConfig.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "modules/configs/orvSettingsConfig/settingsCheck.h"
#include "unknownKeyPrinting.h"

namespace {

using orvSettingsConfig::Config;
using orvSettingsConfig::VoiceWebCode;
using serverConfig::UnknownKey;

TEST(ParseOrvSettingsConfig, ReadsLettersAndLength) {
  // Plain scalars are kept as text for the letters, so 12345 needs no quotes, while a quoted "6"
  // is text and no integer. The length takes a plus sign and hex (0x10 is 16) and covers the
  // signed 64-bit range: -2^63 is read, 2^63 is refused. A key without a value leaves the default,
  // and a repeated key is an error even if both values would be valid.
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
    const auto [out, err] = orvSettingsConfig::ParseOrvSettingsConfig(c.yaml);
    // This has to be an ASSERT: if a row expected to fail parsed after all, the lines below would
    // dereference an empty optional.
    ASSERT_EQ(!err, c.expected.has_value()) << c.yaml << err.Text();
    if (err) {
      EXPECT_TRUE(err.Text().starts_with("yaml: line ")) << err.Text();
      // A refused row has no expected value to compare with.
      continue;
    }
    EXPECT_EQ(out.VoiceWebCode.Letters, c.expected->Letters) << c.yaml;
    EXPECT_EQ(out.VoiceWebCode.Length, c.expected->Length) << c.yaml;
  }
}

TEST(ParseOrvSettingsConfig, NamesTheFieldOfAWrongKind) {
  // The line is that of the offending value, and the key is given by its full dotted path. A
  // scalar is quoted in the message, whereas a sequence is named by its kind.
  struct Case {
    std::string_view yaml, error;
  } cases[] = {
      {"voice_web_code:\n  length: abc\n", R"(yaml: line 2: cannot unmarshal "abc" into voice_web_code.length (an integer))"},
      {"voice_web_code:\n  letters: [A]\n", "yaml: line 2: cannot unmarshal a sequence into voice_web_code.letters (a text)"},
      {"voice_web_code: 6\n", R"(yaml: line 1: cannot unmarshal "6" into voice_web_code (a mapping))"},
  };
  for (const auto& c : cases) {
    const auto err = orvSettingsConfig::ParseOrvSettingsConfig(c.yaml).second;
    EXPECT_TRUE(err) << c.yaml;
    EXPECT_EQ(err.Text(), c.error);
  }
}

TEST(ParseOrvSettingsConfig, NamesUnknownKeysAndLeavesTheKnownOnesAsRead) {
  // Each unknown key comes with its dotted path and the known key it resembles, or an empty text
  // when none is close, as for "code_alphabet". A misspelt key does not set the field it
  // resembles: "lenght: 4" leaves the length at 0.
  struct Case {
    std::string_view yaml;
    std::vector<UnknownKey> unknown;
    VoiceWebCode expected;
  } cases[] = {
      {"voice_web_code:\n  letters: AB\n  length: 4\n", {}, {"AB", 4}},
      {"voice_web_code:\n  letters: AB\n  lenght: 4\n", {{"voice_web_code.lenght", "voice_web_code.length"}}, {"AB", 0}},
      {"voice_web_code:\n  Letters: AB\n  length: 4\n", {{"voice_web_code.Letters", "voice_web_code.letters"}}, {"", 4}},
      {"voice_webcode:\n  letters: AB\n", {{"voice_webcode", "voice_web_code"}}, {}},
      {"code_alphabet: AB\n", {{"code_alphabet", ""}}, {}},
  };
  for (const auto& c : cases) {
    std::vector<UnknownKey> unknown;
    // The list of unknown keys is an optional second argument; the tests above leave it out and
    // ignore such keys.
    const auto [out, err] = orvSettingsConfig::ParseOrvSettingsConfig(c.yaml, &unknown);
    ASSERT_FALSE(err) << c.yaml << err.Text();
    EXPECT_EQ(unknown, c.unknown) << c.yaml;
    EXPECT_EQ(out.VoiceWebCode.Letters, c.expected.Letters) << c.yaml;
    EXPECT_EQ(out.VoiceWebCode.Length, c.expected.Length) << c.yaml;
  }
}

TEST(CheckOrvSettingsConfig, RefusesSettingsThatCannotGiveACode) {
  // The sign of the length is tested before the letters, so {"", -1} reports the length. Empty
  // letters are accepted as long as the length is 0, because no letter is then needed.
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
    // The Config is built directly, without the parser, so a failure here points at the check
    // alone.
    const auto err = orvSettingsConfig::CheckOrvSettingsConfig(Config{c.code});
    EXPECT_EQ(!err, c.error.empty()) << c.code.Letters << "/" << c.code.Length;
    EXPECT_EQ(err.Text(), c.error);
  }
}

}  // namespace
