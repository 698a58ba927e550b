/*
 * Keeps one pause end time, guarded by a mutex and shared by several clients, and turns a
 * Retry-After header into a wait. PauseUntil only ever moves the end time later. Wait reads it
 * again on each turn, so a pause that another sharer extends is also waited out. ParseRetryAfter
 * accepts either a plain count of seconds or one of three HTTP date layouts, each told apart by
 * its length and separator positions. Both kinds of value end up capped at one day.
 */
#include "api/pause.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "util/strings.hpp"

namespace tamrix::api {

void SharedPause::PauseUntil(std::chrono::steady_clock::time_point until) {
  std::lock_guard lock(mu_);
  // Taking the max means an earlier end never shortens a pause that is already in force.
  until_ = std::max(until_, until);
}

bool SharedPause::Wait(std::stop_token stop) const {
  // A pause another sharer extends meanwhile is waited out on the next turn.
  while (!stop.stop_requested()) {
    const auto until = Until();
    if (clock_->Now() >= until) return true;
    // The clock's SleepUntil returns false when a stop was requested, and that ends the wait as
    // stopped.
    if (!clock_->SleepUntil(stop, until)) return false;
  }
  return false;
}

std::chrono::steady_clock::time_point SharedPause::Until() const {
  std::lock_guard lock(mu_);
  return until_;
}

namespace {

// Reads `n` digits at `pos` of `s`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  // The bounds check comes before any read, so a string that is too short gives nullopt rather
  // than reading past its end.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::optional<unsigned> monthOf(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == name) return static_cast<unsigned>(i + 1);
  }
  return std::nullopt;
}

// "HH:MM:SS" at `pos`.
std::optional<std::chrono::seconds> timeOfDay(std::string_view s, std::size_t pos) {
  auto h = digits(s, pos, 2), m = digits(s, pos + 3, 2), sec = digits(s, pos + 6, 2);
  // A seconds value of 60 is allowed for a leap second; impossible days are left to ymd.ok() in
  // at().
  if (!h || !m || !sec || s[pos + 2] != ':' || s[pos + 5] != ':' || *h > 23 || *m > 59 || *sec > 60) {
    return std::nullopt;
  }
  return std::chrono::hours(*h) + std::chrono::minutes(*m) + std::chrono::seconds(*sec);
}

std::optional<std::chrono::system_clock::time_point> at(int year, std::optional<unsigned> month, int day,
                                                        std::optional<std::chrono::seconds> tod) {
  if (!month || !tod) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(*month),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // This turns away dates such as 31 Feb, which each field alone would accept.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + *tod;
}

std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view s, int thisYear) {
  const auto comma = s.find(',');
  // Only IMF-fixdate has its comma at index 3 and a length of exactly 29.
  if (comma == 3 && s.size() == 29 && s.substr(25) == " GMT") {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    auto day = digits(s, 5, 2), year = digits(s, 12, 4);
    if (!day || !year || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ') return std::nullopt;
    return at(*year, monthOf(s.substr(8, 3)), *day, timeOfDay(s, 17));
  }
  // RFC 850 weekday names vary in length, so every position is counted from the comma.
  if (comma != std::string_view::npos && s.size() == comma + 24 && s.substr(comma + 20) == " GMT") {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year more than fifty years ahead is
    // the latest past year that ends in those digits.
    const std::size_t p = comma + 2;
    auto day = digits(s, p, 2), yy = digits(s, p + 7, 2);
    if (!day || !yy || s[p - 1] != ' ' || s[p + 2] != '-' || s[p + 6] != '-' || s[p + 9] != ' ') {
      return std::nullopt;
    }
    // For example, with thisYear 2024, yy 94 gives 2094, which is more than 2074, so it becomes
    // 1994. With yy 30 it stays 2030.
    int year = thisYear - thisYear % 100 + *yy;
    if (year > thisYear + 50) year -= 100;
    return at(year, monthOf(s.substr(p + 3, 3)), *day, timeOfDay(s, p + 10));
  }
  if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
    // asctime: "Sun Nov  6 08:49:37 1994"
    const std::string_view dayText = s.substr(8, 2);
    // asctime pads a one-digit day with a blank, as in " 6", so only the digit at index 9 is read.
    auto day = dayText[0] == ' ' ? digits(s, 9, 1) : digits(s, 8, 2);
    auto year = digits(s, 20, 4);
    if (!day || !year) return std::nullopt;
    return at(*year, monthOf(s.substr(4, 3)), *day, timeOfDay(s, 11));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value,
                                                        std::chrono::system_clock::time_point now) {
  value = util::TrimSpace(value);
  if (value.empty()) return std::nullopt;
  // Only digits count as seconds, so a sign or a fraction falls through to date parsing.
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Whole seconds; anything past a day is as good as a day (and stays far from overflowing).
    constexpr int64_t kDay = 86400;
    int64_t secs = 0;
    for (char c : value) {
      secs = secs * 10 + (c - '0');
      // Clamping as soon as the value passes 86400 stops a long string of digits from overflowing
      // int64.
      if (secs > kDay) {
        secs = kDay;
        break;
      }
    }
    return std::chrono::seconds(secs);
  }
  // The current year resolves the two-digit years of the RFC 850 form.
  const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(now)};
  auto date = parseHTTPDate(value, static_cast<int>(today.year()));
  if (!date) return std::nullopt;
  // A date that has already passed means no wait at all.
  if (*date <= now) return std::chrono::nanoseconds(0);
  // The 24-hour cap matches the one-day cap on the seconds form.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::min<std::chrono::system_clock::duration>(*date - now, std::chrono::hours(24)));
}

}  // namespace tamrix::api
