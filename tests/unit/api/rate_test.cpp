// The adaptive rate a batch's workers share, on a clock that moves only when told or waited on:
// how refusals lower it, answers raise it, the cap bounds it, and how it releases the workers
// when a pause ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "api/rate.hpp"

namespace tamrix::api {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// One thing that happens to the rate: time passes, then an answer or a refusal comes for a
// request sent `sentAgo` before it.
struct Event {
  enum Kind { Answer, Refusal } kind;
  milliseconds after{0};    // time passed since the event before
  milliseconds sentAgo{5};  // how long the request was on its way
};

// `n` answers, `gap` apart.
std::vector<Event> answers(int n, milliseconds gap) {
  return std::vector<Event>(static_cast<std::size_t>(n), Event{Event::Answer, gap});
}

std::vector<Event> operator+(std::vector<Event> a, const std::vector<Event>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct RateCase {
  std::string name;
  std::optional<double> cap;
  std::vector<Event> events;
  std::optional<double> rate;  // expected afterwards; nothing: holds nothing back
};

TEST(AdaptiveRate, RefusalsLowerTheRateAndAnswersRaiseIt) {
  const Event refusal{Event::Refusal, 10ms};
  // The curve: 0.7 * R at the refusal, level at 0.95 * R some 8 s later, above that after.
  const double k = std::cbrt((1 - AdaptiveRate::kBeta / AdaptiveRate::kMargin) / AdaptiveRate::kScale);
  const auto atK = milliseconds(static_cast<int>(k * 1000));
  const std::vector<RateCase> cases = {
      {"nothing held back before a refusal", std::nullopt, answers(50, 10ms), std::nullopt},
      {"a cap holds from the start", 3.0, answers(50, 10ms), 3.0},
      // Ten answers in the second before it: the gateway took 10 a second.
      {"a refusal keeps 70 % of what the gateway took", std::nullopt,
       answers(10, 90ms) + std::vector{refusal}, 7.0},
      {"answers older than a second do not count", std::nullopt,
       answers(10, 90ms) + answers(4, 250ms) + std::vector{refusal}, 2.8},
      {"the first refusal of all has the floor of one a second", std::nullopt, {refusal}, 0.7},
      // Fifteen more refusals of the same burst (sent before the drop) lower nothing again.
      {"the refusals of one burst lower the rate once", std::nullopt,
       answers(10, 90ms) + std::vector{refusal} + std::vector<Event>(15, Event{Event::Refusal, 1ms, 50ms}),
       7.0},
      // A refusal came back before the burst's answers: they raise what the gateway took.
      {"the answers of the refused burst tell what was taken", std::nullopt,
       std::vector{refusal} + std::vector<Event>(5, Event{Event::Answer, 1ms, 50ms}), 3.5},
      {"a second refusal lowers it again", std::nullopt,
       answers(10, 90ms) + std::vector{refusal} + answers(7, 140ms) + std::vector{refusal}, 4.9},
      {"answers bring it back to just below the refused rate", std::nullopt,
       answers(10, 90ms) + std::vector{refusal, Event{Event::Answer, atK}}, 9.5},
      // 5.848 s past that point the curve is 1 + 0.0005 * 5.848^3 = 1.1 times its level.
      {"and past it, later", std::nullopt,
       answers(10, 90ms) + std::vector{refusal, Event{Event::Answer, atK + 5848ms}}, 10.45},
      {"a cap bounds the climb", 4.0, answers(10, 90ms) + std::vector{refusal, Event{Event::Answer, 60s}},
       4.0},
      // Under a cap of 4, what was taken (10 a second) is more than was allowed: 70 % of the cap.
      {"a refusal under a cap starts from the cap", 4.0, answers(10, 90ms) + std::vector{refusal}, 2.8},
      {"the rate never drops below the floor", std::nullopt,
       std::vector{refusal, Event{Event::Refusal, 2s}, Event{Event::Refusal, 2s}, Event{Event::Refusal, 2s}},
       AdaptiveRate::kFloor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    AdaptiveRate rate(clock, c.cap);
    for (const Event& e : c.events) {
      clock->Advance(e.after);
      const auto sentAt = clock->Now() - e.sentAgo;
      if (e.kind == Event::Answer) {
        rate.Answered(sentAt);
      } else {
        rate.Throttled(sentAt);
      }
    }
    const auto got = rate.Rate();
    ASSERT_EQ(got.has_value(), c.rate.has_value());
    if (c.rate) {
      EXPECT_NEAR(*got, *c.rate, 0.01);
    }
  }
}

// The waits `n` workers are given one after the other, on the fake clock.
std::vector<std::chrono::nanoseconds> turns(AdaptiveRate& rate, const FakeClock& clock, int n,
                                            const SharedPause* pause = nullptr) {
  std::vector<std::chrono::nanoseconds> waited;
  for (int i = 0; i < n; ++i) {
    const auto before = clock.Now();
    EXPECT_TRUE(rate.Acquire({}, pause));
    waited.push_back(clock.Now() - before);
  }
  return waited;
}

TEST(AdaptiveRate, TurnsComeOneByOneAtTheRate) {
  auto clock = std::make_shared<FakeClock>();
  AdaptiveRate unlimited(clock);
  EXPECT_EQ(turns(unlimited, *clock, 16), std::vector<std::chrono::nanoseconds>(16, 0ns));
  EXPECT_TRUE(clock->Sleeps().empty());

  // A cap of 4 a second: the first at once, the others 250 ms apart; no burst after an idle time.
  AdaptiveRate capped(clock, 4.0);
  EXPECT_EQ(turns(capped, *clock, 4), (std::vector<std::chrono::nanoseconds>{0ns, 250ms, 250ms, 250ms}));
  clock->Advance(10s);
  EXPECT_EQ(turns(capped, *clock, 3), (std::vector<std::chrono::nanoseconds>{0ns, 250ms, 250ms}));
}

// When the pause a refusal set ends, sixteen workers waiting on it go out one by one.
TEST(AdaptiveRate, APauseEndsWithTheWorkersReleasedOneByOne) {
  auto clock = std::make_shared<FakeClock>();
  SharedPause pause(clock);
  AdaptiveRate rate(clock);
  for (int i = 0; i < 2; ++i) {
    clock->Advance(100ms);
    rate.Answered(clock->Now() - 5ms);
  }
  rate.Throttled(clock->Now() - 5ms);  // the gateway took 2 a second: 1.4 from now on
  pause.PauseUntil(clock->Now() + 1s);
  const auto waited = turns(rate, *clock, 16, &pause);
  // The first waits out the pause; each other one a turn of 1/1.4 s after the one before.
  EXPECT_EQ(waited.front(), 1s);
  for (std::size_t i = 1; i < waited.size(); ++i) {
    EXPECT_NEAR(std::chrono::duration<double>(waited[i]).count(), 1 / 1.4, 0.001) << "worker " << i;
  }
}

TEST(AdaptiveRate, AStopEndsTheWaitForATurn) {
  auto clock = std::make_shared<FakeClock>();
  AdaptiveRate rate(clock, 0.1);
  std::stop_source stop;
  EXPECT_TRUE(rate.Acquire(stop.get_token()));
  stop.request_stop();
  EXPECT_FALSE(rate.Acquire(stop.get_token()));  // the next turn is 10 s away: not waited for
  SharedPause pause(clock);
  pause.PauseUntil(clock->Now() + 1h);
  EXPECT_FALSE(AdaptiveRate(clock).Acquire(stop.get_token(), &pause));
  EXPECT_TRUE(clock->Sleeps().empty());
}

}  // namespace
}  // namespace tamrix::api
