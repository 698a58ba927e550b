// Duration strings: exact decoding of fractions, the int64 range at both ends, and that every
// duration written out reads back as the same value. Times: formatting at the ends of the range
// and across a day boundary through the zone offset.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "util/timeutil.hpp"

namespace tamrix::util {
namespace {

using std::chrono::nanoseconds;

// Fractions are decoded as integer digits, which is why 3.000378s comes out exact. Digits beyond
// nanoseconds are truncated, not rounded. µs works as us, a sign may lead, and a bare "0" needs no
// unit. Both int64 ends are reached in ns and in h/m/s form.
TEST(ParseDuration, DecodesExactly) {
  struct Case {
    std::string_view text;
    int64_t want;
  } cases[] = {
      {"3.000378s", 3'000'378'000},  // a float sum would give ...377999
      {"1.1s", 1'100'000'000},
      {"0.3ms", 300'000},
      {"1m30s", 90'000'000'000},
      {"1h2m3.5s", 3'723'500'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"1.0000000001s", 1'000'000'000},  // beyond nanoseconds: truncated
      {"1.00000000000000000000000001s", 1'000'000'000},
      {"0.1ns", 0},
      {"1.5us", 1'500},
      {"1.5µs", 1'500},
      {"-1.5h", -5'400'000'000'000},
      {"+45s", 45'000'000'000},
      {"0", 0},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"-2562047h47m16.854775808s", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(got->count(), c.want) << c.text;
  }
}

// These are refused: one past either int64 end, an hour count too large, text that is empty or
// only a sign, and "." with no digits. A bare number other than 0 has no unit, and an unknown unit
// is named in the message.
TEST(ParseDuration, RefusesOutOfRangeAndMalformedText) {
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999h", R"(time: invalid duration "99999999999999999999h")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    // The streamed message is evaluated only when the assertion fails, that is, only when got
    // holds a value, so reading count() there is valid.
    ASSERT_FALSE(got) << c.text << " gave " << got->count();
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// Every value must read back as itself, and so must its negation, when written by FormatDuration.
TEST(ParseDuration, ReadsBackWhatFormatDurationWrites) {
  const int64_t values[] = {0,
                            1,
                            999,
                            1'000,
                            1'001,
                            378'000,
                            3'000'378'000,
                            59'999'999'999,
                            3'600'000'000'001,
                            123'456'789'012'345,
                            std::numeric_limits<int64_t>::max(),
                            std::numeric_limits<int64_t>::min()};
  for (int64_t v : values) {
    // The int64 minimum has no positive counterpart, so it is tried as itself twice.
    for (int64_t signed_v : {v, v == std::numeric_limits<int64_t>::min() ? v : -v}) {
      const std::string text = FormatDuration(nanoseconds(signed_v));
      auto back = ParseDuration(text);
      ASSERT_TRUE(back) << text << ": " << back.error().text();
      EXPECT_EQ(back->count(), signed_v) << text;
    }
  }
}

// The third field is the zone offset in seconds, added to the UTC wall clock. Take -1 s with 500
// ms at +3600: that is 23:59:59.5 UTC, shown as 00:59:59.5+01:00 without trailing zeros. At the
// top end, adding an offset of 86399 s moves to the next day at 15:30:06. The offset is shown to
// the minute, as +23:59.
TEST(FormatRFC3339, AnySecondsFormatWithoutOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    Time t;
    std::string_view want;
  } cases[] = {
      {Time{0, 0, -3600}, "1969-12-31T23:00:00-01:00"},
      {Time{-1, 500'000'000, 3600}, "1970-01-01T00:59:59.5+01:00"},
      {Time{kMax, 0, 0}, "292277026596-12-04T15:30:07Z"},
      {Time{kMin, 0, 0}, "-292277022657-01-27T08:29:52Z"},
      {Time{kMax, 0, 86399}, "292277026596-12-05T15:30:06+23:59"},
      {Time{kMin, 0, -86399}, "-292277022657-01-26T08:29:53-23:59"},
  };
  // A failure reports the seconds value of the case.
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.t), c.want) << c.t.sec;
}

}  // namespace
}  // namespace tamrix::util
