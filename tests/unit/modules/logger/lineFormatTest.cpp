/*
 * Compares the text that the log formatter appends with exact expected lines, for quoting, the
 * key=value form, the coloured terminal form and the plain form. Times are passed in as LocalTime
 * values, so these tests depend on neither the clock nor the machine's zone. The exception is the
 * conversion from an instant to local time, which changes the TZ variable of the whole process
 * inside a fixture that restores it.
 */
#include "modules/logger/lineFormat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

using logger::Level;
using logger::LocalTime;

// Year, month counted from 1, day, hour, minute, second, then the offset from UTC in seconds,
// positive to the east: 3600 prints as +01:00.
constexpr LocalTime winterInBerlin{2026, 12, 21, 9, 30, 0, 3600};

std::string quoted(std::string_view v) {
  std::string out;
  logger::AppendQuoted(out, v);
  return out;
}

TEST(AppendQuoted, FollowsGoQuoting) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"web", "web"},
      {"webVoice", "webVoice"},
      {"AZaz09-._/@^+", "AZaz09-._/@^+"},
      {"server name", R"("server name")"},
      {"a=b", R"("a=b")"},
      {"a:b", R"("a:b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b)", R"("a\\b")"},
      {"a\nb", R"("a\nb")"},
      {"\t\r", R"("\t\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                         // é stays
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},                       // € stays
      {"\xf0\x9d\x84\x9e", "\"\xf0\x9d\x84\x9e\""},               // U+1D11E stays
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                       // an encoded U+FFFD is printable
      {"\xff", R"("\xff")"},                                      // no sequence begins here
      {"\xc3\x28", R"("\xc3(")"},                                 // cut short by an ASCII byte
      {"\xe2\x82", R"("\xe2\x82")"},                              // truncated at the end
      {"\xc0\xaf", R"("\xc0\xaf")"},                              // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                      // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},              // above U+10FFFF
      {"\xc2\x85", R"("\u0085")"},                                // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                                // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                            // zero-width space
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},                    // private use, plane 15
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out) << "input: " << c.in;
}

// Fixes the last two arguments to zero seconds and no terminal, which selects the key=value form.
std::string keyValueLine(Level level, std::string_view msg, std::string_view tag, const LocalTime& t) {
  std::string out;
  logger::AppendLevelledLine(out, level, msg, tag, t, 0, false);
  return out;
}

// An empty message or tag drops its whole field. The offset is split into hours and minutes with
// its sign kept: -(5 * 3600 + 30 * 60) is -19800 and prints as -05:30, while zero prints as Z.
TEST(AppendLevelledLine, KeyValueForm) {
  struct Case {
    Level level;
    std::string_view msg;
    std::string_view tag;
    LocalTime time;
    std::string_view line;
  } cases[] = {
      {Level::Info, "server name", "minecraft", winterInBerlin,
       R"(time="2026-12-21T09:30:00+01:00" level=info msg="server name" t=minecraft)"
       "\n"},
      {Level::Warning, "", "", winterInBerlin, R"(time="2026-12-21T09:30:00+01:00" level=warning)"
                                               "\n"},
      {Level::Debug, "ping", "webVoice", {2026, 1, 2, 3, 4, 5, -(5 * 3600 + 30 * 60)},
       R"(time="2026-01-02T03:04:05-05:30" level=debug msg=ping t=webVoice)"
       "\n"},
      {Level::Error, "x", "mongo", {2024, 5, 1, 23, 59, 59, 0},
       R"(time="2024-05-01T23:59:59Z" level=error msg=x t=mongo)"
       "\n"},
      {Level::Fatal, "bad uri", "", {2024, 5, 1, 0, 0, 0, 5 * 3600 + 45 * 60},
       R"(time="2024-05-01T00:00:00+05:45" level=fatal msg="bad uri")"
       "\n"},
      // Only the terminal form drops a trailing line feed.
      {Level::Info, "x\n", "web", winterInBerlin, R"(time="2026-12-21T09:30:00+01:00" level=info msg="x\n" t=web)"
                                                 "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyValueLine(c.level, c.msg, c.tag, c.time), c.line);
}

// The message is padded to 44 columns and followed by one blank: "helo" takes 40 more. Width is
// counted in characters, so the five bytes of "café" also get 40, and 50 letters are neither
// padded nor cut. Seconds are padded to four digits, but 12345 keeps all five.
TEST(AppendLevelledLine, TerminalForm) {
  const std::string pad40(40, ' ');
  struct Case {
    Level level;
    // Owns its text, because a view of the std::string temporaries built in the rows would dangle
    // once the array is initialised.
    std::string msg;
    std::string_view tag;
    std::int64_t seconds;
    std::string line;
  } cases[] = {
      {Level::Info, "helo", "web", 3, "\x1b[36mINFO\x1b[0m[0003] helo" + pad40 + "  \x1b[36mt\x1b[0m=web\n"},
      {Level::Warning, "helo\n", "", 12345, "\x1b[33mWARN\x1b[0m[12345] helo" + pad40 + " \n"},
      {Level::Debug, "", "mongo", 0, "\x1b[37mDEBU\x1b[0m[0000] " + std::string(44, ' ') + "  \x1b[37mt\x1b[0m=mongo\n"},
      {Level::Error, "caf\xc3\xa9", "", 1, "\x1b[31mERRO\x1b[0m[0001] caf\xc3\xa9" + pad40 + " \n"},
      {Level::Fatal, std::string(50, 'm'), "", 1, "\x1b[31mFATA\x1b[0m[0001] " + std::string(50, 'm') + " \n"},
  };
  for (const auto& c : cases) {
    std::string out;
    logger::AppendLevelledLine(out, c.level, c.msg, c.tag, winterInBerlin, c.seconds, true);
    EXPECT_EQ(out, c.line);
  }
}

// The offset of 7200 leaves no trace in this form, and the message stays unquoted despite its
// blanks.
TEST(AppendPlainLine, DateTimeThenMessage) {
  std::string out;
  logger::AppendPlainLine(out, "failed to load yaml file x", {2024, 5, 1, 9, 3, 7, 7200});
  EXPECT_EQ(out, "2024/05/01 09:03:07 failed to load yaml file x\n");
}

// Sets the process's time zone for one test and puts the old one back.
class TimeZone : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a changed zone does not reach later tests. An unset TZ
  // is removed again and not set to empty, as the two can mean different zones.
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  void use(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; setting the variable alone need not affect later
    // conversions.
    tzset();
  }

 private:
  // Initialised when the fixture is built, before the test body can call use, and copied because
  // setenv may invalidate the pointer that getenv returned.
  std::optional<std::string> saved_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

TEST_F(TimeZone, ToLocalTimeGivesTheOffsetThatTheLineShows) {
  std::tm utc{};
  utc.tm_year = 2026 - 1900;
  utc.tm_mon = 11;
  utc.tm_mday = 21;
  utc.tm_hour = 8;
  utc.tm_min = 30;
  // timegm reads the fields as UTC whatever TZ says, where mktime would apply the current zone.
  // The instant is 08:30 UTC on 21 December, since tm_mon counts from 0.
  const std::time_t instant = timegm(&utc);
  struct Case {
    const char* tz;
    std::string_view time;
  } cases[] = {
      {"<+01>-1", "2026-12-21T09:30:00+01:00"},
      {"<-0530>5:30", "2026-12-21T03:00:00-05:30"},
      {"UTC0", "2026-12-21T08:30:00Z"},
  };
  // POSIX zone strings count hours west of UTC, so "<+01>-1" lies one hour east and 08:30 becomes
  // 09:30+01:00, while 5:30 gives 03:00-05:30.
  for (const auto& c : cases) {
    use(c.tz);
    const std::string line = keyValueLine(Level::Info, "", "", logger::ToLocalTime(instant));
    EXPECT_EQ(line, "time=\"" + std::string(c.time) + "\" level=info\n") << c.tz;
  }
}

}  // namespace
