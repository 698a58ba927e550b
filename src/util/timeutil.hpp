// Points in time with their zone offset, RFC 3339 text, and Go-style duration strings.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"

namespace tamrix::util {

// An instant with nanosecond precision and the zone offset it was written with. The zero value
// is midnight UTC of January 1 of year 1 ("no time").
struct Time {
  int64_t sec = kZeroSec;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;        // 0..999'999'999
  int32_t offset = 0;      // zone offset in seconds east of UTC

  static constexpr int64_t kZeroSec = -62135596800;

  static Time Now();
  static Time FromUnix(int64_t sec, int32_t nsec = 0);
  bool IsZero() const { return sec == kZeroSec && nsec == 0; }
  Time UTC() const { return Time{sec, nsec, 0}; }
  Time Add(std::chrono::nanoseconds d) const;
  // Comparison of the instants (the offsets play no part).
  friend bool operator<(const Time& a, const Time& b) {
    return a.sec != b.sec ? a.sec < b.sec : a.nsec < b.nsec;
  }
  friend bool SameInstant(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
};

// The calendar year of the instant on its own clock (its zone offset applied).
int64_t YearOf(const Time& t);
// Whether the instant can be written as RFC 3339 text that reads back (years 0 to 9999).
bool RFC3339Representable(const Time& t);

// RFC 3339 with as many fractional digits as needed (none for whole seconds), "Z" or ±hh:mm.
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 without fractional seconds.
std::string FormatRFC3339(const Time& t);

// Parses an RFC 3339 date-time: date, "T" (or "t"), time, optional fraction, "Z" or ±hh:mm.
// Errors are plain errors that describe the failure.
errs::Result<Time> ParseRFC3339(std::string_view s);

// The fields of a text shaped like an RFC 3339 date or date-time (YYYY-MM-DD, optionally followed
// by "T" and hh:mm:ss) whose value is out of range, as "month 13", "day 45" or "hour 24", in the
// order they are written; none for a text of another shape.
std::vector<std::string> OutOfRangeTimeFields(std::string_view s);

// Parses date, "T" or blank, time, optional fraction (point or comma, any digits) and an optional
// zone. `allowSpace` permits the blank separator; `requireZone` rejects a missing zone. A value
// without zone is taken as UTC.
errs::Result<Time> ParseDateTime(std::string_view s, bool allowSpace, bool requireZone);

// Go-style duration text: "30s", "1m0s", "1h2m3.5s", "1.5ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Parses a duration string with the units ns, us (µs), ms, s, m, h; signs and fractions allowed.
errs::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace tamrix::util
