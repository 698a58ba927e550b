// A gateway's list of field errors as the user sees it: one line per field error under the
// heading, whatever the output format, with the gateway's own control characters shown escaped
// inside each line and never obeyed, and the audit log still one JSON object per line.
#include "e2e/e2e_util.hpp"

namespace tamrix::e2e {
namespace {

class ErrorList : public SimCase {};

TEST_F(ErrorList, OneLinePerFieldErrorInEveryOutputFormat) {
  const std::string token = "tok-0123456789";
  const std::string head = "error: PATCH /api/v1/identity/open/auth/partner/verify-email -> 422: ";
  const struct {
    const char* name;
    std::string problem;  // the gateway's body
    std::string err;      // the whole of standard error
  } cases[] = {
      {"one item", R"({"title":"Validation failed","errors":{"Email":["bad format"]}})",
       head + "Validation failed\n  - Email: bad format\n"},
      {"several items, keys in byte order",
       R"({"title":"Validation failed","errors":{"Email":["bad format","taken"],"CompanyName":["required"]}})",
       head + "Validation failed\n  - CompanyName: required\n  - Email: bad format\n  - Email: taken\n"},
      {"CR and LF inside an item",
       R"({"title":"Bad\r\nX-Fake: 1","errors":{"Na\r\nme":["line one\nline two"]}})",
       head + "Bad\\r\\nX-Fake: 1\n  - Na\\r\\nme: line one\\nline two\n"},
      {"an item that forges a second item", R"({"title":"T","errors":{"A":["x\n  - B: forged"]}})",
       head + "T\n  - A: x\\n  - B: forged\n"},
      {"escape sequences and a C1 control in an item",
       R"({"title":"T","errors":{"F\u001b[2J":["\u001b]0;pwned\u0007 \u009b31m"]}})",
       head + "T\n  - F\\x1b[2J: \\x1b]0;pwned\\x07 \\u009b31m\n"},
      {"the token echoed in an item", R"({"title":"T","errors":{"token":["tok-0123456789 is expired"]}})",
       head + "T\n  - token: [REDACTED] is expired\n"},
  };
  EnableAudit();
  std::size_t runs = 0;
  for (const auto& c : cases) {
    for (const char* format : {"plain", "json", "yaml", "table"}) {
      SCOPED_TRACE(std::string(c.name) + ", --output " + format);
      ASSERT_TRUE(
          sim().AddFault({{"endpoint", "verify"}, {"mode", "raw"}, {"status", 422}, {"body", c.problem}}));
      auto r = Run({"--output", format, "partner", "verify-email", "--token-stdin"}, {}, token + "\n");
      ++runs;
      EXPECT_EQ(r.exitCode, 6) << Show(r);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, BaseURLWarning() + c.err);
    }
  }
  // The audit log: one JSON object per run, with the code of the failure and none of its text.
  const std::string log = ReadOr(AuditPath()).value_or("");
  auto lines = JSONLines(log);
  ASSERT_EQ(lines.size(), runs) << log;
  for (const auto& line : lines) {
    EXPECT_EQ(line.value("outcome", ""), "error") << line;
    EXPECT_EQ(line.value("errorCode", ""), "UNPROCESSABLE_ENTITY") << line;
  }
  EXPECT_FALSE(Has(log, "Validation failed")) << log;
  EXPECT_FALSE(Has(log, token)) << log;
}

}  // namespace
}  // namespace tamrix::e2e
