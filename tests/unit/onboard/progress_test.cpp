// The batch's progress line as text: every part when there is room, parts left out from the right
// and the bar shrunk or dropped when the terminal is narrow; never wider than asked.
#include "tui/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tamrix::tui {
namespace {

using namespace std::chrono_literals;

struct ProgressCase {
  const char* name;
  ProgressCounts counts;
  std::chrono::nanoseconds elapsed;
  std::size_t width;
  std::string want;
};

class ProgressTextTable : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressTextTable, FitsTheWidth) {
  const ProgressCase& c = GetParam();
  const std::string got = ProgressText(c.counts, c.elapsed, c.width);
  EXPECT_EQ(got, c.want);
  EXPECT_LE(got.size(), c.width);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressTextTable,
    ::testing::Values(
        ProgressCase{"wide",
                     {300, 150, 2, 1},
                     30s,
                     100,
                     "[###############---------------] 150/300  2 failed  1 unknown  5.0 rows/s  30s left"},
        ProgressCase{
            "minutes_left",
            {1000, 10, 0, 0},
            10s,
            100,
            "[------------------------------] 10/1000  0 failed  0 unknown  1.0 rows/s  16m30s left"},
        ProgressCase{"nothing_done_yet",
                     {4, 0, 0, 0},
                     0s,
                     60,
                     "[---------------------] 0/4  0 failed  0 unknown  0.0 rows/s"},
        ProgressCase{
            "narrow_drops_bar", {300, 150, 2, 1}, 30s, 40, "150/300  2 failed  1 unknown  5.0 rows/s"},
        ProgressCase{"narrower_drops_parts", {300, 150, 2, 1}, 30s, 20, "150/300  2 failed"},
        ProgressCase{"tiny", {300, 150, 2, 1}, 30s, 3, ""},
        // 100 rows were done by an earlier run: 50 sent in 10 s is 5 rows/s, 150 left take 30 s.
        ProgressCase{"rows_done_earlier_are_not_in_the_rate",
                     {300, 150, 0, 0, 100},
                     10s,
                     100,
                     "[###############---------------] 150/300  0 failed  0 unknown  5.0 rows/s  30s left"}),
    [](const ::testing::TestParamInfo<ProgressCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tamrix::tui

namespace tamrix::tui {
namespace {

TEST(PlainProgress, SaysDoneFailedAndLeft) {
  EXPECT_EQ(PlainProgressText({300, 150, 2, 1, 100}), "progress: 147 done, 2 failed, 1 unknown, 150 left");
  EXPECT_EQ(PlainProgressText({3, 3, 0, 0}), "progress: 3 done, 0 failed, 0 unknown, 0 left");
}

}  // namespace
}  // namespace tamrix::tui
