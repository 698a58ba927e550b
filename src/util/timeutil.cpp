/*
 * Converts between a Time and RFC 3339 text, and between durations and text such as "1h30m0s". A
 * Time holds seconds since the Unix epoch, nanoseconds, and a zone offset in seconds. Civil dates
 * go through day counts from 1970-01-01, in 400-year eras, so years before 1970 and negative years
 * convert too. The formatters and YearOf split values into whole days and second of day with floor
 * division, so instants before 1970 and negative offsets come out right. Parsing checks fixed
 * character positions, then ranges, and builds a Time whose sec is UTC and whose offset keeps the
 * written zone.
 */
#include "util/timeutil.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/strings.hpp"

namespace tamrix::util {

namespace {

// Days since 1970-01-01 for a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Moving January and February into the previous year starts the year in March, so a leap day is
  // always the last day of its year.
  y -= m <= 2;
  // Floor division into eras of 146097 days: y = -1 gives era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: for m = 1 the month index is 10, and (153*10+2)/5 = 306 days
  // precede it.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves the origin from 0000-03-01 to 1970-01-01. For 1970-01-01: y 1969, era 4, yoe 369,
  // doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil: recovers the era, the year of era with the leap-day corrections, then
// the March-based day and month.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp 10 and 11 are January and February of the following civil year, which the next line adds.
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

// Rounds toward negative infinity: floorDiv(-1, 86400) is -1 where -1 / 86400 is 0; b must not be
// zero.
int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::string format(const Time& t, bool withFraction) {
  // Day and second of day of sec + offset, split before adding so that no value of sec can
  // overflow (a gateway may send any integer as a time).
  int64_t days = t.sec / 86400 + t.offset / 86400;
  // Both remainders lie in -86399..86399, so the sum lies in -172798..172798; the next two lines
  // bring it into 0..86399.
  int64_t secOfDay = t.sec % 86400 + t.offset % 86400;
  days += floorDiv(secOfDay, 86400);
  // Example: sec -1 with offset 0 turns day 0 and second -1 into day -1 and second 86399, printed
  // 1969-12-31T23:59:59Z.
  secOfDay -= floorDiv(secOfDay, 86400) * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secOfDay / 3600,
                                (secOfDay / 60) % 60, secOfDay % 60);
  if (withFraction && t.nsec != 0) {
    // Padded to nine digits, then trailing zeros dropped: 500000000 gives .5, 1500 gives .0000015.
    std::string frac = fmt::format("{:09}", t.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offset == 0) {
    out += "Z";
  } else {
    // Only hours and minutes of the offset are printed: -18000 gives -05:00.
    int off = t.offset;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

// Reads exactly n ASCII digits from pos; on a digit past the end or a non-digit it fails and
// leaves out untouched.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Days of each month in a leap year.
constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Quote keeps control characters in the text out of the message.
errs::error parseErr(std::string_view value, std::string_view why) {
  return errs::Errorf("parsing time {}: {}", Quote(value), why);
}

}  // namespace

// Floor division keeps nsec in 0..999999999 even for a reading before 1970; the result has offset
// 0.
Time Time::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return FromUnix(floorDiv(ns, 1'000'000'000),
                  static_cast<int32_t>(ns - floorDiv(ns, 1'000'000'000) * 1'000'000'000));
}

Time Time::FromUnix(int64_t s, int32_t ns) {
  return Time{s, ns, 0};
}

// Whole seconds of d go to sec and the remainder joins nsec, and floor division carries the
// overflow. Example: nsec 900000000 plus 200 ms gives total 1100000000, so sec rises by 1 and nsec
// becomes 100000000.
Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t total = nsec + d.count() % 1'000'000'000;
  int64_t s = sec + d.count() / 1'000'000'000 + floorDiv(total, 1'000'000'000);
  total -= floorDiv(total, 1'000'000'000) * 1'000'000'000;
  return Time{s, static_cast<int32_t>(total), offset};
}

// The year in the Time's own offset: sec 0 with offset -3600 gives day -1, year 1969.
int64_t YearOf(const Time& t) {
  const int64_t dayStart = floorDiv(t.sec, 86400);
  const int64_t secOfDay = t.sec - dayStart * 86400;  // 0..86399, so adding the offset cannot overflow
  const int64_t days = dayStart + floorDiv(secOfDay + t.offset, 86400);
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  return y;
}

// format pads the year to four digits, so only years 0..9999 keep RFC 3339's fixed width.
bool RFC3339Representable(const Time& t) {
  const int64_t y = YearOf(t);
  return y >= 0 && y <= 9999;
}

std::string FormatRFC3339Nano(const Time& t) {
  return format(t, true);
}
std::string FormatRFC3339(const Time& t) {
  return format(t, false);
}

// Date at 0-9, separator at 10, time at 11-18, each shape checked before any range. allowSpace
// also accepts a blank as separator. Without requireZone, text ending after the time is read as
// UTC.
errs::Result<Time> ParseDateTime(std::string_view s, bool allowSpace, bool requireZone) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, mo) || s.size() < 8 ||
      s[7] != '-' || !digits(s, 8, 2, d)) {
    return errs::fail(parseErr(s, "expected a date as YYYY-MM-DD"));
  }
  if (s.size() < 11 || !(s[10] == 'T' || s[10] == 't' || (allowSpace && s[10] == ' '))) {
    return errs::fail(parseErr(s, "expected \"T\" and a time of day after the date"));
  }
  if (!digits(s, 11, 2, h) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, mi) || s.size() < 17 ||
      s[16] != ':' || !digits(s, 17, 2, se)) {
    return errs::fail(parseErr(s, "expected a time as hh:mm:ss"));
  }
  if (mo < 1 || mo > 12) return errs::fail(parseErr(s, "month out of range"));
  // Gregorian rule: 2000 is leap, 1900 is not.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // kMonthDays allows 29 February, so non-leap years are checked here: 2023-02-29 fails,
  // 2024-02-29 passes.
  if (d < 1 || d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap)) {
    return errs::fail(parseErr(s, "day out of range"));
  }
  if (h > 23) return errs::fail(parseErr(s, "hour out of range"));
  if (mi > 59) return errs::fail(parseErr(s, "minute out of range"));
  // A leap second (60) is rejected.
  if (se > 59) return errs::fail(parseErr(s, "second out of range"));
  std::size_t pos = 19;
  int64_t nsec = 0;
  // A comma is also a decimal mark. The first digit is worth 1e8 ns; after nine digits scale is 0
  // and further digits are read but ignored. Example: ".5" gives 500000000.
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    std::size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        nsec += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return errs::fail(parseErr(s, "expected digits after the decimal point"));
  }
  int offset = 0;
  if (pos == s.size()) {
    if (requireZone) return errs::fail(parseErr(s, "missing time zone (\"Z\" or ±hh:mm)"));
  } else if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    // Exactly sign, two digits, colon, two digits: "+0100" fails because s[pos+3] is '0'.
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om)) {
      return errs::fail(parseErr(s, "invalid time zone offset"));
    }
    if (oh > 23 || om > 59) return errs::fail(parseErr(s, "time zone offset out of range"));
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    // Sign plus hh:mm is six characters.
    pos += 6;
  } else {
    return errs::fail(parseErr(s, "unexpected text after the time"));
  }
  if (pos != s.size()) return errs::fail(parseErr(s, "extra text after the time zone"));
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t local = days * 86400 + int64_t{h} * 3600 + int64_t{mi} * 60 + se;
  // local counts wall-clock seconds, so subtracting the offset gives UTC:
  // 1970-01-01T01:00:00+01:00 gives local 3600 and sec 0.
  return Time{local - offset, static_cast<int32_t>(nsec), offset};
}

// Names each field whose digits parse but lie out of range, for a detailed message. Example:
// "2023-02-30T25:00:00Z" gives "day 30" and "hour 25". Text without the date's shape gives an
// empty list, and time fields are checked only after 'T' or 't'.
std::vector<std::string> OutOfRangeTimeFields(std::string_view s) {
  std::vector<std::string> out;
  int y, mo, d;
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    return out;
  }
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const bool monthOK = mo >= 1 && mo <= 12;
  // With an invalid month the day is checked against 31.
  const int lastDay = !monthOK ? 31 : mo == 2 ? (leap ? 29 : 28) : kMonthDays[mo - 1];
  if (!monthOK) out.push_back(fmt::format("month {:02}", mo));
  if (d < 1 || d > lastDay) out.push_back(fmt::format("day {:02}", d));
  int h, mi, se;
  if (s.size() >= 19 && (s[10] == 'T' || s[10] == 't') && digits(s, 11, 2, h) && s[13] == ':' &&
      digits(s, 14, 2, mi) && s[16] == ':' && digits(s, 17, 2, se)) {
    if (h > 23) out.push_back(fmt::format("hour {:02}", h));
    if (mi > 59) out.push_back(fmt::format("minute {:02}", mi));
    if (se > 59) out.push_back(fmt::format("second {:02}", se));
  }
  return out;
}

// Strict form: 'T' only, zone required.
errs::Result<Time> ParseRFC3339(std::string_view s) {
  return ParseDateTime(s, false, true);
}

// Below one second it uses one unit (ns, µs, ms) with up to that unit's decimals. From one second
// up it writes h, m and s, with the seconds to up to nine decimals. Examples: 1500 ns gives 1.5µs,
// 90 minutes gives 1h30m0s.
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Negating v + 1 first keeps -2^63 from overflowing; the unsigned + 1 restores the magnitude.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  std::string out;
  auto frac = [](uint64_t value, uint64_t unit, int prec) {
    uint64_t whole = value / unit;
    uint64_t rem = value % unit;
    std::string s = std::to_string(whole);
    if (rem) {
      // The remainder is padded to prec digits first: 1005 ns gives "005", so 1.005µs.
      std::string f = fmt::format("{:0{}}", rem, prec);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1'000'000'000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = frac(u, 1000, 3) + "µs";
    } else {
      out = frac(u, 1'000'000, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1'000'000'000ULL;
    uint64_t ns = u % 1'000'000'000ULL;
    uint64_t h = secs / 3600;
    uint64_t m = (secs / 60) % 60;
    uint64_t s = secs % 60;
    std::string sec = std::to_string(s);
    if (ns) {
      std::string f = fmt::format("{:09}", ns);
      while (!f.empty() && f.back() == '0') f.pop_back();
      sec += "." + f;
    }
    if (h)
      out = fmt::format("{}h{}m{}s", h, m, sec);
    else if (m)
      out = fmt::format("{}m{}s", m, sec);
    else
      out = sec + "s";
  }
  return neg ? "-" + out : out;
}

// Reads number-unit pairs after an optional sign, as "1h30m" or "-1.5s". A number needs a digit on
// at least one side of the point, and the units are ns, us, µs, μs, ms, s, m and h. Only a bare
// "0", signed or not, may omit the unit.
errs::Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto bad = [&] { return errs::fail(errs::Errorf("time: invalid duration {}", Quote(orig))); };
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  // Integer arithmetic throughout, so that every text FormatDuration writes reads back exactly.
  uint64_t total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    uint64_t whole = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying so whole * 10 cannot wrap; the next check caps whole at 2^63.
      if (whole > (kLimit - 1) / 10) return bad();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return bad();
    }
    bool any = i > 0;
    uint64_t frac = 0;   // the fraction's digits as an integer ...
    uint64_t scale = 1;  // ... over this power of ten; digits beyond 19 add nothing
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && isDigit(s[i]); ++i) {
        any = true;
        // Example: ".25" leaves frac 25 over scale 100.
        if (scale <= (kLimit - 1) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!any) return bad();
    // The unit runs to the next digit or point, so "1h30m" yields "h" and leaves "30m"; "1hm"
    // reads unit "hm" and is rejected.
    std::size_t u = i;
    while (u < s.size() && !isDigit(s[u]) && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1'000'000;
    else if (unit == "s")
      mult = 1'000'000'000;
    else if (unit == "m")
      mult = 60'000'000'000;
    else if (unit == "h")
      mult = 3'600'000'000'000;
    else if (unit.empty())
      return errs::fail(errs::Errorf("time: missing unit in duration {}", Quote(orig)));
    else
      return errs::fail(errs::Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(orig)));
    // whole * mult may not exceed 2^63.
    if (whole > kLimit / mult) return bad();
    uint64_t v = whole * mult;
    // Example: "1.5h" has mult 3.6e12, which scale 10 divides, so part is 1.8e12 and v is 5.4e12.
    // "0.3333333333ns" has scale 1e10, which does not divide 1, so it takes the long double path
    // and gives 0.
    if (frac > 0) {
      // frac/scale of a unit, truncated to whole nanoseconds; exact whenever scale divides mult.
      uint64_t part = mult % scale == 0
                          ? frac * (mult / scale)
                          : static_cast<uint64_t>(static_cast<long double>(frac) * mult / scale);
      if (part > kLimit - v) return bad();
      v += part;
    }
    // The sum over all pairs stays within 2^63.
    if (v > kLimit - total) return bad();
    total += v;
    s.remove_prefix(u);
  }
  // A total of exactly 2^63 is allowed only here: 0 - total wraps to 2^63, which converts to the
  // most negative int64.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));  // two's complement
  // Positive durations stop at 2^63 - 1, the largest int64.
  if (total > kLimit - 1) return bad();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace tamrix::util
