// The allocator functions libcurl gets: contents survive every resize and the edge cases behave as
// realloc's. (That nothing is left behind is checked on the real binary: e2e memory_test.)
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>

#include "util/wiping_alloc.hpp"

namespace tamrix::util {
namespace {

TEST(WipingRealloc, KeepsTheContentsThroughEveryResize) {
  struct Case {
    const char* name;
    std::size_t from, to;
  } cases[] = {
      {"grow a little", 24, 40},
      {"grow a lot", 100, 1 << 20},
      {"shrink", 4096, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* p = static_cast<char*>(std::malloc(c.from));
    ASSERT_NE(p, nullptr);
    for (std::size_t i = 0; i < c.from; ++i) p[i] = static_cast<char>('a' + i % 26);
    auto* q = static_cast<char*>(WipingRealloc(p, c.to));
    ASSERT_NE(q, nullptr);
    ASSERT_GE(::malloc_usable_size(q), c.to);
    for (std::size_t i = 0; i < std::min(c.from, c.to); ++i)
      ASSERT_EQ(q[i], static_cast<char>('a' + i % 26)) << i;
    WipingFree(q);
  }
  // Null and zero behave as realloc's.
  void* fresh = WipingRealloc(nullptr, 32);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(WipingRealloc(fresh, 0), nullptr);
  WipingFree(nullptr);
}

TEST(WipingStrdup, CopiesTheWholeString) {
  char* copy = WipingStrdup("token-value");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "token-value");
  WipingFree(copy);
}

}  // namespace
}  // namespace tamrix::util
