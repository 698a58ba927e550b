// Hostile gateway answers get a clear error (or, for error bodies, the fallback text) instead of a
// stack overflow, even on a thread with a quarter of a MiB of stack: nesting 100,000 levels deep,
// and long runs of blanks where the friendly-message rules look for words.
#include <gtest/gtest.h>

#include <string>

#include "api/documents.hpp"
#include "api/identity.hpp"
#include "api/json_decode.hpp"
#include "api/server_error.hpp"
#include "support/small_stack.hpp"

namespace tamrix::api {
namespace {

using testsupport::Nested;
using testsupport::RunOnSmallStack;

// Ten times the 10000-level limit named in the expected error, so every body below passes the
// limit by far.
constexpr int kDeep = 100000;

// One hostile body and the exact error text that both LoginResponse and VerificationDocumentDto
// must return for it.
struct DeepCase {
  std::string name;
  std::string body;
  std::string wantError;  // of the record decoders
};

// Each case except "open braces" expects the depth-limit error. An unclosed run of "{" fails
// sooner, at column 2, because the parser wants a string key after the first brace and finds
// another "{".
std::vector<DeepCase> deepCases() {
  const std::string tooDeep = "JSON nesting deeper than 10000 levels";
  return {
      {"open brackets", std::string(kDeep, '['), tooDeep},
      {"closed brackets", Nested("[", "", "]", kDeep), tooDeep},
      {"open braces", std::string(kDeep, '{'),
       "parse error at line 1, column 2: syntax error while parsing object key - "
       "unexpected '{'; expected string literal"},
      {"nested objects", Nested(R"({"a":)", "1", "}", kDeep), tooDeep},
      {"deep member", R"({"accessToken":"t","validUntil":null,"x":)" + Nested("[", "", "]", kDeep) + "}",
       tooDeep},
  };
}

TEST(DeepNesting, RecordDecodersRefuseOnASmallStack) {
  for (const auto& c : deepCases()) {
    errs::error login, document;
    // The results are captured by reference and asserted only after RunOnSmallStack returns, so
    // each decoder's whole walk runs within the small stack.
    RunOnSmallStack([&] {
      LoginResponse l;
      login = l.UnmarshalJSON(c.body);
      VerificationDocumentDto d;
      document = d.UnmarshalJSON(c.body);
    });
    ASSERT_TRUE(login) << c.name;
    EXPECT_EQ(login.text(), c.wantError) << c.name;
    ASSERT_TRUE(document) << c.name;
    EXPECT_EQ(document.text(), c.wantError) << c.name;
  }
}

// For a 400 answer, the depth failure is not shown to the user: readJSONOrServerError falls back
// to the "(no body)" message but still maps the status to BAD_REQUEST.
TEST(DeepNesting, ErrorBodiesFallBackOnASmallStack) {
  for (const auto& c : deepCases()) {
    errs::error got;
    RunOnSmallStack([&] { got = readJSONOrServerError("POST", "/api/login", 400, c.body, "rid"); });
    ASSERT_NE(got.record(), nullptr) << c.name;
    EXPECT_EQ(got.record()->Message, "POST /api/login -> 400: (no body)") << c.name;
    EXPECT_EQ(errs::CodeName(got.record()->Code), "BAD_REQUEST") << c.name;
  }
}

// The outer object, the "errors" object and the "f" array add three levels, so the "f" item sits
// at the depth limit; "g" sits one level shallower. Both must decode, not be refused.
TEST(DeepNesting, ErrorListsAtTheDepthLimitDecodeOnASmallStack) {
  // Deep values inside "errors" are parsed into documents; they must not be walked recursively.
  const std::string deepItem = Nested("[", "", "]", detail::kMaxJSONDepth - 3);
  const std::string body =
      R"({"title":"T","errors":{"f":["plain",)" + deepItem + R"(],"g":)" + deepItem + "}}";
  std::string human;
  RunOnSmallStack([&] { human = ServerError::Decode(422, body).HumanMessage(); });
  // Each array entry is one line: "plain" keeps its text and the deep arrays render as empty text.
  // "g" holds a single-element array, so it gives one line.
  EXPECT_EQ(human, "T\n  - f: plain\n  - f: \n  - g: ");
}

// Each key or message carries 200,000 blanks so that matching them recursively would exhaust the
// small stack.
TEST(LongBlankRuns, FriendlyRulesMatchWithoutDeepRecursion) {
  const std::string blanks(200000, ' ');
  const std::string friendly =
      "The document number you entered is not valid. Please contact Tamrix partner support.";
  struct Case {
    std::string name;
    std::string key;
    std::string message;
    std::string want;
  } cases[] = {
      {"both match", "Document" + blanks + "Number", "verification" + blanks + "document\t\n not found",
       friendly},
      {"key runs out", "document" + blanks + "x", "verification document not found",
       "\n  - document" + blanks + "x: verification document not found"},
      {"message runs out", "documentNumber", "verification" + blanks,
       "\n  - documentNumber: verification" + blanks},
      {"message needs blanks", "documentNumber", "verificationdocument not found",
       "\n  - documentNumber: verificationdocument not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built directly, so HumanMessage is tested without any decoding.
    ServerError se;
    se.Errors[c.key] = {c.message};
    std::string human;
    RunOnSmallStack([&] { human = se.HumanMessage(); });
    EXPECT_EQ(human, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tamrix::api
