/*
 * Runs two text helpers over tables: one decides whether a text is a plain IPv4 address, the other
 * cuts a comma-separated list into entries without judging what they contain.
 */
#include "modules/util/addresses.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Four parts of 0 to 255 without leading zeros, and nothing else: a port, a blank, a sign or a hex
// part fails the whole text.
TEST(IsIPv4, AcceptsOnlyTheDottedDecimalFormASocketWrites) {
  struct Case {
    std::string_view text;
    bool ipv4;
  } cases[] = {
      {"127.0.0.1", true},   {"0.0.0.0", true},     {"255.255.255.255", true}, {"10.20.30.40", true},
      {"", false},           {"1.2.3", false},      {"1.2.3.4.5", false},      {"256.1.1.1", false},
      {"1.2.3.1000", false}, {"01.2.3.4", false},   {"1.2.3.04", false},       {"1..3.4", false},
      {"1.2.3.4.", false},   {".1.2.3.4", false},   {" 1.2.3.4", false},       {"1.2.3.4 ", false},
      {"1.2.3.4:80", false}, {"::1", false},        {"[::1]", false},          {"::ffff:1.2.3.4", false},
      {"0x7f.0.0.1", false}, {"localhost", false},  {"-1.2.3.4", false},       {"1.2.3.+4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(util::IsIPv4(c.text), c.ipv4) << '"' << c.text << '"';
}

// Blanks go before the test for emptiness, so " , ,\t" yields no entries. ",a,,b," has five
// pieces, three of them empty, and yields a and b.
TEST(SplitList, DropsBlanksAroundEntriesAndEmptyEntries) {
  struct Case {
    std::string_view text;
    std::vector<std::string> entries;
  } cases[] = {
      {"", {}},
      {" , ,\t", {}},
      {"10.0.0.1", {"10.0.0.1"}},
      {"10.0.0.1,10.0.0.2", {"10.0.0.1", "10.0.0.2"}},
      {" 10.0.0.1 ,\t10.0.0.2, ", {"10.0.0.1", "10.0.0.2"}},
      {",a,,b,", {"a", "b"}},
      {"a b, c", {"a b", "c"}},  // a blank inside an entry stays: the entry is then no address
  };
  for (const auto& c : cases) EXPECT_EQ(util::SplitList(c.text), c.entries) << '"' << c.text << '"';
}

}  // namespace
