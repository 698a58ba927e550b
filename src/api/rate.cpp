#include "api/rate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tamrix::api {

namespace {

using Seconds = std::chrono::duration<double>;
constexpr auto kWindow = std::chrono::seconds(1);

}  // namespace

AdaptiveRate::AdaptiveRate(std::shared_ptr<const Clock> clock, std::optional<double> maxRate)
    : clock_(clock ? std::move(clock) : RealClock()), cap_(maxRate) {
  filled_ = clock_->Now();
  if (cap_) {
    limiting_ = true;
    fill_ = *cap_;
  }
}

bool AdaptiveRate::Acquire(std::stop_token stop, const SharedPause* pause) {
  for (;;) {
    if (pause != nullptr && !pause->Wait(stop)) return false;
    if (stop.stop_requested()) return false;
    std::chrono::steady_clock::time_point until;
    {
      std::lock_guard lock(mu_);
      if (!limiting_) return true;
      const auto now = clock_->Now();
      tokens_ = std::min(1.0, tokens_ + Seconds(now - filled_).count() * fill_);
      filled_ = now;
      if (tokens_ >= 1) {
        tokens_ -= 1;
        return true;
      }
      until = now + std::chrono::ceil<std::chrono::nanoseconds>(Seconds((1 - tokens_) / fill_));
    }
    // Another worker may take the token first, or a pause may begin meanwhile: look again.
    if (!clock_->SleepUntil(stop, until)) return false;
  }
}

double AdaptiveRate::curve(std::chrono::steady_clock::time_point now) const {
  // level * (1 + kScale * (t - K)^3) with level = kMargin * refusedRate: kBeta * refusedRate at the
  // refusal (t = 0), flat around the level at t = K, rising ever faster past it.
  static const double k = std::cbrt((1 - kBeta / kMargin) / kScale);
  const double t = Seconds(now - refusedAt_).count() - k;
  double rate = std::max(kFloor, kMargin * refusedRate_ * (1 + kScale * t * t * t));
  if (cap_) rate = std::min(rate, *cap_);
  return rate;
}

std::size_t AdaptiveRate::takenLastSecond(std::chrono::steady_clock::time_point now) {
  while (!answers_.empty() && now - answers_.front() >= kWindow) answers_.pop_front();
  return answers_.size();
}

void AdaptiveRate::learn(std::chrono::steady_clock::time_point now) {
  const double taken = std::min(ceiling_, static_cast<double>(takenLastSecond(now)));
  if (taken <= refusedRate_) return;
  refusedRate_ = taken;
  fill_ = curve(now);
}

void AdaptiveRate::Throttled(std::chrono::steady_clock::time_point sentAt) {
  std::lock_guard lock(mu_);
  const auto now = clock_->Now();
  // The answers of requests sent before the drop may still come in: they tell more about what the
  // gateway took than was known at the drop.
  if (refusedRate_ > 0 && sentAt < refusedAt_) return learn(now);
  // What the gateway took over the last second is the best guess at what it allows, never above
  // the rate held to then; right after a pause nothing was taken, and that rate stands.
  ceiling_ = limiting_ ? fill_ : std::numeric_limits<double>::infinity();
  const auto taken = static_cast<double>(takenLastSecond(now));
  refusedRate_ = taken > 0 ? std::min(ceiling_, taken) : limiting_ ? fill_ : 1.0;
  refusedAt_ = now;
  limiting_ = true;
  fill_ = curve(now);
  tokens_ = std::min(tokens_, 0.0);
  filled_ = now;
}

void AdaptiveRate::Answered(std::chrono::steady_clock::time_point sentAt) {
  std::lock_guard lock(mu_);
  const auto now = clock_->Now();
  answers_.push_back(now);
  if (refusedRate_ == 0) {
    takenLastSecond(now);
    return;
  }
  // Bring the tokens up to date at the old rate before the new one applies.
  tokens_ = std::min(1.0, tokens_ + Seconds(now - filled_).count() * fill_);
  filled_ = now;
  if (sentAt < refusedAt_) return learn(now);
  fill_ = curve(now);
}

std::optional<double> AdaptiveRate::Rate() const {
  std::lock_guard lock(mu_);
  if (!limiting_) return std::nullopt;
  return fill_;
}

}  // namespace tamrix::api
