// The pause shared by the clients of a batch, and reading Retry-After.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/pause.hpp"

namespace tamrix::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SharedPause, WaitsUntilTheLatestEnd) {
  SharedPause pause;
  EXPECT_TRUE(pause.Wait({}));  // none in force: at once

  const auto start = Clock::now();
  pause.PauseUntil(start + 60ms);
  pause.PauseUntil(start + 10ms);  // earlier: ignored
  EXPECT_EQ(pause.Until(), start + 60ms);
  std::jthread extender([&] {
    std::this_thread::sleep_for(20ms);
    pause.PauseUntil(start + 120ms);  // a waiter already asleep waits on
  });
  EXPECT_TRUE(pause.Wait({}));
  EXPECT_GE(Clock::now() - start, 120ms);
}

TEST(SharedPause, AStopEndsTheWait) {
  SharedPause pause;
  pause.PauseUntil(Clock::now() + 1h);
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  const auto start = Clock::now();
  EXPECT_FALSE(pause.Wait(src.get_token()));
  EXPECT_LT(Clock::now() - start, 10s);  // only detects a hang
  EXPECT_FALSE(pause.Wait(src.get_token()));
}

// On a clock that moves only when waited on: the wait lasts to the latest end, and none is
// asked for when no pause is in force.
TEST(SharedPause, WaitsOnTheClockItWasGiven) {
  auto clock = std::make_shared<FakeClock>();
  SharedPause pause(clock);
  EXPECT_TRUE(pause.Wait({}));
  EXPECT_TRUE(clock->Sleeps().empty());

  pause.PauseUntil(clock->Now() + 30s);
  pause.PauseUntil(clock->Now() + 5s);  // earlier: ignored
  EXPECT_TRUE(pause.Wait({}));
  EXPECT_EQ(clock->Sleeps(), std::vector<std::chrono::nanoseconds>{30s});
  EXPECT_TRUE(pause.Wait({}));  // over: no second wait
  EXPECT_EQ(clock->Sleeps().size(), 1u);

  // A stop ends a pause of any length at once, before any of it is waited.
  pause.PauseUntil(clock->Now() + 24h);
  std::stop_source src;
  src.request_stop();
  EXPECT_FALSE(pause.Wait(src.get_token()));
  EXPECT_EQ(clock->Sleeps().size(), 1u);
}

TEST(ParseRetryAfter, SecondsAndTheThreeDateForms) {
  // Sun, 06 Nov 1994 08:49:07 GMT, thirty seconds before the date the cases name.
  const auto now = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + 8h + 49min + 7s;
  struct Case {
    const char* value;
    std::optional<std::chrono::nanoseconds> wait;
  } cases[] = {
      {"0", 0s},
      {"120", 120s},
      {" 7 ", 7s},
      {"99999999999999999999999", 24h},  // anything past a day counts as a day
      {"Sun, 06 Nov 1994 08:49:37 GMT", 30s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 30s},
      {"Sun Nov  6 08:49:37 1994", 30s},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0s},  // in the past
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.wait);
  }
}

}  // namespace
}  // namespace tamrix::api
