// admin onboard's --max-rate value: what is accepted, and the refusal of everything else.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/cmd/admin_onboard.hpp"

namespace tamrix::cli {
namespace {

TEST(ParseMaxRate, AcceptsADecimalNumberInTheRangeAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<double> rate;  // nothing: refused (unless the text is empty)
  } cases[] = {
      {"", std::nullopt},  // not given: no cap
      {"5", 5},
      {"0.5", 0.5},
      {"0.1", 0.1},
      {"1000", 1000},
      {"007", 7},
      {"0", std::nullopt},
      {"0.09", std::nullopt},
      {"1000.01", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1e3", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"5.", std::nullopt},
      {".5", std::nullopt},
      {"5 ", std::nullopt},
      {"5/s", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseMaxRate(c.text);
    // Empty text is also a success; its expected rate is nullopt, so the EXPECT_EQ compares
    // nullopt with nullopt.
    if (c.rate || c.text.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.rate);
      continue;
    }
    ASSERT_FALSE(got);
    const errs::Error* rec = got.error().record();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Code, errs::Code::UsageError);
    EXPECT_EQ(rec->Message,
              "--max-rate must be a number of requests per second from 0.1 to 1000, not \"" + c.text + "\"");
  }
}

}  // namespace
}  // namespace tamrix::cli
