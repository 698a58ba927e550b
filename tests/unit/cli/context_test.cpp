// validateHeaders: the --header entries that become request headers and the four USAGE_ERROR
// messages, each quoting the whole entry as given.
#include "cli/context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamrix::cli {
namespace {

// Blanks, tabs and CR/LF around the name and the value are trimmed, while inner blanks stay. A
// repeated name keeps the last value. Names that differ only in letter case are kept as separate
// entries.
TEST(ValidateHeaders, AcceptedEntries) {
  struct Case {
    std::vector<std::string> entries;
    HeaderMap want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"X-A: 1"}, {{"X-A", "1"}}},
      {{"X-A:1"}, {{"X-A", "1"}}},
      {{" \tX-A \t:  v w \r\n"}, {{"X-A", "v w"}}},
      // Only the first colon separates name and value.
      {{"X-Time: 12:30:00"}, {{"X-Time", "12:30:00"}}},
      {{"X-A: 1", "X-A: 2"}, {{"X-A", "2"}}},
      {{"X-A: 1", "x-a: 2"}, {{"X-A", "1"}, {"x-a", "2"}}},
      {{"X-Name: Željko ✓"}, {{"X-Name", "Željko ✓"}}},
      {{"Accept: text/plain", "X-Request-Id: mine"}, {{"Accept", "text/plain"}, {"X-Request-Id", "mine"}}},
      // Names that merely contain a reserved word are fine.
      {{"X-Authorization-Hint: a", "Cookies: b"}, {{"X-Authorization-Hint", "a"}, {"Cookies", "b"}}},
  };
  for (const auto& c : cases) {
    // On success the result holds the HeaderMap. On failure, its error text is shown with the
    // entries that caused it.
    auto got = validateHeaders(c.entries);
    ASSERT_TRUE(got) << ::testing::PrintToString(c.entries) << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.entries);
  }
}

// There are four refusal kinds, each quoting the entry as given, with control characters escaped
// as \t, \r, \n or \xNN. A missing colon, or a colon in first place, is the Key: Value refusal. A
// name or value that is blank after trimming is the both-required refusal.
TEST(ValidateHeaders, RejectedEntries) {
  struct Case {
    std::vector<std::string> entries;
    std::string message;
  };
  // Authorization, Cookie and Set-Cookie are reserved in any letter case. The message repeats the
  // name as written, after trimming.
  const std::vector<Case> cases = {
      {{"NoColon"}, "--header \"NoColon\": must be 'Key: Value'"},
      {{":value"}, "--header \":value\": must be 'Key: Value'"},
      {{""}, "--header \"\": must be 'Key: Value'"},
      {{" : value"}, "--header \" : value\": key and value both required"},
      {{"X-A:"}, "--header \"X-A:\": key and value both required"},
      {{"X-A: \t\r\n"}, "--header \"X-A: \\t\\r\\n\": key and value both required"},
      {{"Authorization: Bearer x"},
       "--header \"Authorization: Bearer x\": Authorization is managed by the CLI; cannot be overridden"},
      {{"  AUTHORIZATION: x"},
       "--header \"  AUTHORIZATION: x\": AUTHORIZATION is managed by the CLI; cannot be overridden"},
      {{"Cookie: a=b"}, "--header \"Cookie: a=b\": Cookie is managed by the CLI; cannot be overridden"},
      {{"SET-COOKIE: a"},
       "--header \"SET-COOKIE: a\": SET-COOKIE is managed by the CLI; cannot be overridden"},
      {{"X-A: a\nb"}, "--header \"X-A: a\\nb\": control characters (incl. CR/LF) are not allowed"},
      {{"X-A: a\rb"}, "--header \"X-A: a\\rb\": control characters (incl. CR/LF) are not allowed"},
      {{"X-A: a\x01"
        "b"},
       "--header \"X-A: a\\x01b\": control characters (incl. CR/LF) are not allowed"},
      {{"X-A: a\x7f"
        "b"},
       "--header \"X-A: a\\x7fb\": control characters (incl. CR/LF) are not allowed"},
      {{"X\tA: v"}, "--header \"X\\tA: v\": control characters (incl. CR/LF) are not allowed"},
      // A reserved name is reported before a control character in the value.
      {{"Cookie: a\nb"}, "--header \"Cookie: a\\nb\": Cookie is managed by the CLI; cannot be overridden"},
      // The first bad entry ends the validation.
      {{"X-Ok: 1", "bad", "Cookie: c"}, "--header \"bad\": must be 'Key: Value'"},
  };
  for (const auto& c : cases) {
    auto got = validateHeaders(c.entries);
    ASSERT_FALSE(got) << ::testing::PrintToString(c.entries);
    // The structured record carries the category, code and message, and must exist before it is
    // read.
    const errs::Error* rec = got.error().record();
    ASSERT_NE(rec, nullptr) << ::testing::PrintToString(c.entries);
    EXPECT_EQ(rec->Cat, errs::CatUsage);
    EXPECT_EQ(errs::CodeName(rec->Code), "USAGE_ERROR");
    EXPECT_EQ(rec->Message, c.message) << ::testing::PrintToString(c.entries);
    // A usage error maps to exit code 2.
    EXPECT_EQ(errs::ExitCodeFor(got.error()), 2);
  }
}

}  // namespace
}  // namespace tamrix::cli
