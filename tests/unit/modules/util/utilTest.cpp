#include "modules/util/util.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace {

// The alphabet is spelled out here rather than taken from util::tokenAlphabet, so that a change
// to the constant (a character added, such as "_", or one dropped) fails here. 200 tokens draw
// 12,800 characters: the chance that one of the 63 is never drawn is below 1e-85.
TEST(GenerateRandomString, TokensAreSixtyFourCharactersOfTheAlphabet) {
  const auto documented = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  };
  EXPECT_EQ(util::tokenAlphabet.size(), 63u);
  std::array<std::size_t, 256> seen{};
  for (int i = 0; i < 200; ++i) {
    const auto [token, err] = util::GenerateRandomString(64);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(token.size(), 64u);
    for (unsigned char c : token) {
      ASSERT_TRUE(documented(static_cast<char>(c))) << "character " << int(c);
      ++seen[c];
    }
  }
  for (int c = 0; c < 256; ++c) {
    if (documented(static_cast<char>(c))) {
      EXPECT_GT(seen[c], 0u) << "character '" << char(c) << "' never drawn";
    }
  }
}

TEST(GenerateRandomString, TwoTokensDiffer) {
  EXPECT_NE(util::GenerateRandomString(64).first, util::GenerateRandomString(64).first);
}

// Every index of a 63-character alphabet is drawn about equally often. With 62 degrees
// of freedom the chi-square statistic has mean 62 and standard deviation ~11, so 200 never
// flakes; a modulo-biased draw ("byte % 63" favours the first four characters by 25%)
// scores ~450 here, and a stuck or missing index scores thousands.
TEST(GenRandom, DrawsAreRoughlyUniform) {
  constexpr std::size_t perChar = 2000;
  const std::size_t n = util::tokenAlphabet.size() * perChar;
  const auto [draws, err] = util::genRandom(util::tokenAlphabet, n);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(draws.size(), n);

  std::array<std::size_t, 256> counts{};
  for (unsigned char c : draws) ++counts[c];
  double chi2 = 0;
  for (unsigned char c : util::tokenAlphabet) {
    const double diff = double(counts[c]) - double(perChar);
    chi2 += diff * diff / double(perChar);
  }
  EXPECT_LT(chi2, 200.0);
  EXPECT_GT(counts['-'], 0u) << "the last character of the alphabet is never drawn";
}

TEST(GenRandom, SizesAndAlphabets) {
  struct Case {
    std::string_view input;
    std::size_t size;
    bool fails;
  };
  const Case cases[] = {
      {"abc", 0, false},  {"", 0, false}, {"x", 5, false},
      {"ab", 17, false},  {"", 1, true},  {"", 64, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "input \"" << c.input << "\" size " << c.size);
    const auto [out, err] = util::genRandom(c.input, c.size);
    EXPECT_EQ(bool(err), c.fails);
    if (c.fails) {
      EXPECT_EQ(out, "");
      continue;
    }
    ASSERT_EQ(out.size(), c.size);
    for (char ch : out) EXPECT_NE(c.input.find(ch), std::string_view::npos);
  }
}

TEST(DigestSecret, KnownSha256Values) {
  struct Case {
    std::string_view secret, hex;
  };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {std::string_view("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.secret));
    EXPECT_EQ(util::DigestSecret(c.secret), c.hex);
  }
}

TEST(EqualConstantTime, Table) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokeN", false},
      {"token", "token ", false},
      {"", "x", false},
      {"abc", "ab", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
      {std::string_view("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.a << "\" vs \"" << c.b << '"');
    EXPECT_EQ(util::EqualConstantTime(c.a, c.b), c.equal);
    EXPECT_EQ(util::EqualConstantTime(c.b, c.a), c.equal);
  }
}

}  // namespace
