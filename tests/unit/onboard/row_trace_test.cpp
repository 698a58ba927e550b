// JSON trace lines of a batch name the row and tax id of the thread that wrote them.
#include "onboard/row_trace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tamrix::onboard {
namespace {

// Inside a TraceRowScope, each newline-ended JSON object line gets row and taxId added before its
// closing brace, with the tax id escaped as JSON, so the quote in 44"01 is written as \". Text
// lines, "{}" and a last line without its newline pass unchanged.
TEST(RowTaggedWriter, JSONLinesWrittenInAScopeNameTheirRow) {
  util::StringWriter out;
  RowTaggedWriter w(out);
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {"a JSON line gets the members last", "{\"event\":\"http.request\"}\n",
       "{\"event\":\"http.request\",\"row\":7,\"taxId\":\"44\\\"01\"}\n"},
      {"every line of one write", "{\"a\":1}\n{\"b\":2}\n",
       "{\"a\":1,\"row\":7,\"taxId\":\"44\\\"01\"}\n"
       "{\"b\":2,\"row\":7,\"taxId\":\"44\\\"01\"}\n"},
      {"text lines pass", "* POST /x -> 201\n> Header: v\n", "* POST /x -> 201\n> Header: v\n"},
      {"an empty object and a line without its end pass", "{}\n{\"a\":1", "{}\n{\"a\":1"},
  };
  // One scope for the whole loop, so every case is written as row 7.
  const TraceRowScope scope(7, "44\"01");
  for (const auto& c : cases) {
    // Cleared per case, so each comparison sees only that case's output.
    out.clear();
    ASSERT_TRUE(w.Write(c.data));
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

// While the inner scope lives it replaces the outer one, and the outer is back once the inner
// ends. The thread started inside the scope has no scope of its own, so its line stays as written,
// like the lines before and after the scopes.
TEST(RowTaggedWriter, OutsideAScopeAndOnOtherThreadsNothingIsAdded) {
  util::StringWriter out;
  RowTaggedWriter w(out);
  const std::string line = "{\"event\":\"http.response\"}\n";
  ASSERT_TRUE(w.Write(line));
  {
    const TraceRowScope outer(2, "A");
    {
      const TraceRowScope inner(3, "B");
      ASSERT_TRUE(w.Write(line));
    }
    ASSERT_TRUE(w.Write(line));
    std::thread other([&] { ASSERT_TRUE(w.Write(line)); });
    other.join();
  }
  ASSERT_TRUE(w.Write(line));
  EXPECT_EQ(out.str(), line +
                           "{\"event\":\"http.response\",\"row\":3,\"taxId\":\"B\"}\n"
                           "{\"event\":\"http.response\",\"row\":2,\"taxId\":\"A\"}\n" +
                           line + line);
}

}  // namespace
}  // namespace tamrix::onboard
