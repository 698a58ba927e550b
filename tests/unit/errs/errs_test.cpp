/*
 * Tests the error model, where an error may be empty, canceled, aborted, a usage error, a plain
 * message with a cause, or a shared record. The record carries a category, code, message, hint,
 * HTTP status and request ID. ExitCodeFor looks through wrapping to choose the process exit code,
 * and Wrap keeps a record already in the chain instead of adding a new one. The With functions
 * return changed copies, and code names convert to text and back.
 */
#include "errs/errs.hpp"

#include <gtest/gtest.h>

namespace tamrix::errs {
namespace {

TEST(ExitCodeFor, TableOfChains) {
  auto cfg = ConfigErrorf("bad config");
  struct Case {
    const char* name;
    error err;
    int want;
  };
  // Cancellation gives 130 wherever it sits, even as the cause under a record. Otherwise a record
  // decides (7 for a config error), even over a usage error it wraps. A usage error without a
  // record gives 2, and anything else gives 1.
  const Case cases[] = {
      {"absent", error{}, 0},
      {"canceled", error::canceled(), 130},
      {"record whose cause is cancellation", Wrap(error::canceled(), CatNetwork, Code::Internal, "y"), 130},
      {"record wrapping a canceled plain chain",
       ErrorPtr(std::make_shared<Error>(
           Error{CatConfig, Code::ConfigError, "m", "", 0, "", error::plain("p", error::canceled()), {}})),
       130},
      {"config record", cfg, 7},
      {"record inside plain", error::plain("outer", cfg), 7},
      {"parser error", error::usage("required flag(s) \"x\" not set"), 2},
      {"parser error inside plain", error::plain("outer", error::usage("unknown flag: --x")), 2},
      {"parser error inside a record: the record decides",
       Wrap(error::usage("x"), CatConfig, Code::ConfigError, "m"), 7},
      // Only the kind decides: an operating-system error that says "invalid argument" is no usage error.
      {"os invalid argument", error::plain("write: invalid argument"), 1},
      {"parser phrase in a plain error", error::plain("Required Flag(s) \"x\" not set"), 1},
      {"user abort", error::aborted(), 1},
      {"plain other", error::plain("boom"), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitCodeFor(c.err), c.want) << c.name;
}

TEST(Wrap, KeepsExistingClassification) {
  auto cfg = ConfigErrorf("config broke");
  error chain = error::plain("outer", error::plain("middle", cfg));
  // The chain already holds a config record, so Wrap returns that same record and drops the new
  // category, code and message; the exit code stays 7.
  error w = Wrap(chain, CatInternal, Code::AuditInit, "audit logger init failed");
  ASSERT_TRUE(w.record());
  EXPECT_EQ(w.recordPtr(), cfg);
  EXPECT_EQ(ExitCodeFor(w), 7);
  // Wrapping an empty error gives an empty error.
  EXPECT_FALSE(Wrap(error{}, CatInternal, Code::Internal, "y"));
  // With no record in the chain, Wrap makes one whose text is the new message and whose cause is
  // the wrapped error.
  error fresh = Wrap(error::plain("disk"), CatInternal, Code::RenderFailed, "failed to render output");
  ASSERT_TRUE(fresh.record());
  EXPECT_EQ(errs::CodeName(fresh.record()->Code), "RENDER_FAILED");
  EXPECT_EQ(fresh.text(), "failed to render output");
  EXPECT_EQ(fresh.unwrap().text(), "disk");
}

TEST(Record, TextFallsBackToCodeAndCopiesAreIndependent) {
  auto e = New(CatServer, Code::ServerError, "");
  // A record with an empty message reads as its code name.
  EXPECT_EQ(error(e).text(), "SERVER_ERROR");
  // WithHint returns a new record and leaves the original's hint empty, so other holders of the
  // original do not see the change.
  auto h = WithHint(e, "try again");
  EXPECT_NE(h, e);
  EXPECT_EQ(e->Hint, "");
  EXPECT_EQ(h->Hint, "try again");
  EXPECT_EQ(WithHTTPStatus(h, 502)->HTTPStatus, 502);
  EXPECT_EQ(WithRequestID(h, "rid")->RequestID, "rid");
  // A null record in gives null out.
  EXPECT_EQ(WithHint(nullptr, "x"), nullptr);
  EXPECT_EQ(UsageErrorf("accepts {} arg(s)", 2)->Cat, CatUsage);
  EXPECT_EQ(errs::CodeName(SecretErrorf("x")->Code), "SECRET_ERROR");
}

// The text form is what the audit log, the JSON error document and a batch's journal hold: each
// code's name reads back as that code, and a name no code has (a journal of a later version, a
// damaged line) reads as nothing.
TEST(Code, NamesReadBackAndUnknownNamesAreNothing) {
  // Every code from Internal through OnboardingElsewhere must read back, which relies on the
  // enumeration's values being contiguous between those two.
  for (auto c = static_cast<unsigned>(Code::Internal); c <= static_cast<unsigned>(Code::OnboardingElsewhere);
       ++c) {
    const auto code = static_cast<Code>(c);
    EXPECT_EQ(ParseCode(CodeName(code)), code) << CodeName(code);
  }
  const struct {
    Code code;
    const char* name;
  } known[] = {
      {Code::ConfigError, "CONFIG_ERROR"}, {Code::Conflict, "CONFLICT"}, {Code::JournalBusy, "JOURNAL_BUSY"}};
  for (const auto& k : known) EXPECT_EQ(CodeName(k.code), k.name);
  // Matching is exact: lower case and a trailing blank fail, as do the empty string and names no
  // code has.
  for (const char* other : {"", "conflict", "UNCLASSIFIED", "CANCELED", "CONFLICT "}) {
    EXPECT_FALSE(ParseCode(other)) << other;
  }
}

}  // namespace
}  // namespace tamrix::errs
