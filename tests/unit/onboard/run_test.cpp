// The runner with fake steps: every row's two steps in order and each once, what a stop and a
// pause leave, how an answer decides a step (unknown, failed, done after 409), and one password
// per partner kept in the credentials file across retries and reruns.
#include "onboard/run.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "util/fs.hpp"

namespace tamrix::onboard {
namespace {

// Row for partner i on line i+1. The company name holds a comma, which the credentials file has to
// quote, and no password cell is set.
ManifestRow Partner(int i) {
  ManifestRow row;
  row.line = i + 1;
  auto& c = row.cells;
  c[kCompanyName] = fmt::format("Acme {}, d.o.o.", i);
  c[kEmail] = fmt::format("office{}@acme.example", i);
  c[kTaxId] = fmt::format("44{:011}", i);
  c[kCountryCode] = "BA";
  c[kJurisdiction] = "BA";
  c[kUserName] = fmt::format("admin{}", i);
  c[kUserEmail] = fmt::format("it{}@acme.example", i);
  c[kName] = "Ana";
  c[kSurname] = "Anic";
  c[kPhoneNumber] = "+387 33 000 000";
  c[kAddress] = "Titova 1";
  c[kWebsiteUrl] = "https://acme.example";
  c[kDocumentNumber] = fmt::format("BR-{:06}", i);
  c[kDocumentType] = "BusinessRegistration";
  return row;
}

// Partners 1 to n, so lines start at 2 and tax ids start at "4400000000001".
std::vector<ManifestRow> Partners(int n) {
  std::vector<ManifestRow> rows;
  for (int i = 1; i <= n; ++i) rows.push_back(Partner(i));
  return rows;
}

// Builds a gateway error answer: a status of 500 or above is a server error with ServerError,
// anything lower a client error with HttpError, and each carries the status. So 409 gives
// CatClient and HttpError, and 503 gives CatServer and ServerError.
errs::error GatewaySaid(int status, const std::string& words) {
  const errs::Category cat = status >= 500 ? errs::CatServer : errs::CatClient;
  return errs::WithHTTPStatus(
      errs::New(cat, status >= 500 ? errs::Code::ServerError : errs::Code::HttpError, words), status);
}

// One request the fake received.
struct Sent {
  Step step;
  // password stays empty for document requests; register requests carry the one the runner sent.
  std::string taxId, password;
};

// Steps that answer from a script (by step, tax id and how many times that step was sent) and
// record every request.
class FakeSteps final : public StepExecutor {
 public:
  using Script = std::function<StepAnswer(Step, const std::string& taxId, int nth)>;
  // Without a script every step gets a default StepAnswer, which has no error and so counts as a
  // success.
  explicit FakeSteps(Script s = {}) : script_(std::move(s)) {}

  // Only a successful document step gets a document id, "doc-" followed by the tax id, which the
  // tests check after the run.
  StepAnswer CreateDocument(std::stop_token, const api::CreateVerificationDocumentRequest& req) override {
    StepAnswer a = answer(Step::Document, req.TaxID, "");
    if (!a.err) a.documentId = "doc-" + req.TaxID;
    return a;
  }
  StepAnswer RegisterPartner(std::stop_token, const api::RegisterPartnerRequest& req) override {
    return answer(Step::Register, req.TaxID, req.Password);
  }

  std::vector<Sent> Requests() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Called before each answer (to stop or pause the run from "inside the gateway").
  std::function<void(const Sent&)> onSend{};

 private:
  // Records the request and counts, under the lock, how many requests of this step and tax id have
  // been made including this one, so the first is nth 1. The onSend hook runs after the lock is
  // released, and then the script decides the answer.
  StepAnswer answer(Step step, const std::string& taxId, const std::string& password) {
    int nth = 0;
    {
      std::lock_guard lock(mu_);
      sent_.push_back({step, taxId, password});
      for (const Sent& s : sent_) nth += s.step == step && s.taxId == taxId ? 1 : 0;
    }
    if (onSend) onSend(sent_.back());
    StepAnswer a = script_ ? script_(step, taxId, nth) : StepAnswer{};
    // An answer without an error is always marked written; an error keeps the written flag the
    // script gave, so refused_connection stays unwritten.
    a.written = a.written || !a.err;
    return a;
  }
  Script script_;
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

// Each test gets a fresh temporary directory holding the credentials file. Run opens the journal
// at settings.JournalPath() on every call, so a second Run in the same test is a rerun that sees
// what the first recorded.
class Runner : public ::testing::Test {
 protected:
  // Runs `rows` once on the case's journal (and credentials file when `creds`).
  RunResult Run(const std::vector<ManifestRow>& rows, StepExecutor& steps, bool creds = true,
                std::function<void(RunEnv&)> tweak = {}) {
    std::vector<int> damaged;
    auto journal = Journal::Open(settings.JournalPath(), true, {}, damaged);
    EXPECT_TRUE(journal) << journal.error().text();
    std::optional<CredentialsFile> file;
    if (creds) {
      auto opened = CredentialsFile::Open(settings.credentialsOut);
      EXPECT_TRUE(opened) << opened.error().text();
      file.emplace(std::move(*opened));
    }
    RunEnv env{.steps = &steps, .credentials = file ? &*file : nullptr};
    // Lets a test add a soft stop token and a shared pause before the rows run.
    if (tweak) tweak(env);
    return RunRows(rows, settings, *journal, env);
  }

  static std::vector<Outcome> Outcomes(const RunResult& r) {
    std::vector<Outcome> out;
    for (const RowResult& row : r.rows) out.push_back(row.outcome);
    return out;
  }

  // Empty when there is no error. Searching for an empty messageHas then matches at 0, so the
  // "taken" case checks no text.
  static std::string Message(const RowResult& r) { return r.error ? r.error.text() : ""; }

  std::string CredentialsText() const {
    // "(missing)" when the file cannot be read, so a failed comparison shows that instead of empty
    // text.
    return util::ReadFile(settings.credentialsOut).value_or("(missing)");
  }

  testsupport::TempDir dir;
  // Three workers by default; tests that count or compare single requests set it to 1.
  BatchSettings settings{
      .manifest = dir.Path() + "/m.csv", .credentialsOut = dir.Path() + "/creds.csv", .parallel = 3};
};

// Seven rows make 14 requests: for each tax id the first request found is its document, and there
// are exactly two.
TEST_F(Runner, EveryRowsStepsRunInOrderAndOnce) {
  FakeSteps steps;
  const auto rows = Partners(7);
  const RunResult r = Run(rows, steps);
  EXPECT_FALSE(r.interrupted);
  EXPECT_EQ(Outcomes(r), std::vector<Outcome>(7, Outcome::Registered));
  const auto sent = steps.Requests();
  ASSERT_EQ(sent.size(), 14u);
  for (const ManifestRow& row : rows) {
    const std::string& tax = row.cells[kTaxId];
    auto doc = std::find_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.taxId == tax; });
    ASSERT_NE(doc, sent.end());
    EXPECT_EQ(doc->step, Step::Document) << tax;
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.taxId == tax; }), 2)
        << tax;
  }
  // rows[3] is partner 4; its document id comes back in the row result.
  EXPECT_EQ(r.rows[3].documentId, "doc-" + rows[3].cells[kTaxId]);

  // A rerun finds every row done and sends nothing.
  FakeSteps again;
  // A fresh fake on the same journal: every row is Skipped and the fake records nothing.
  EXPECT_EQ(Outcomes(Run(rows, again)), std::vector<Outcome>(7, Outcome::Skipped));
  EXPECT_TRUE(again.Requests().empty());
}

// With one worker, the first document request sets a 24-hour pause and starts a thread that
// requests the soft stop 50 ms later. The run must end interrupted with that one request sent and
// all three rows NotStarted, each with an error whose exit code is 130. The first row still holds
// its document id.
TEST_F(Runner, AStopSendsNothingNewAndEndsAPause) {
  settings.parallel = 1;
  std::stop_source soft;
  auto pause = std::make_shared<api::SharedPause>();
  FakeSteps steps;
  // The gateway asks for a long pause, and the stop comes while every worker waits in it.
  steps.onSend = [&](const Sent&) {
    pause->PauseUntil(std::chrono::steady_clock::now() + std::chrono::hours(24));
    std::thread([&soft] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      soft.request_stop();
    }).detach();
  };
  const RunResult r = Run(Partners(3), steps, true, [&](RunEnv& env) {
    env.soft = soft.get_token();
    env.pause = pause;
  });
  EXPECT_TRUE(r.interrupted);
  ASSERT_EQ(steps.Requests().size(), 1u) << "only the document of the first row went out";
  EXPECT_EQ(Outcomes(r), std::vector<Outcome>(3, Outcome::NotStarted));
  for (const RowResult& row : r.rows) EXPECT_EQ(errs::ExitCodeFor(row.error), 130) << Message(row);
  EXPECT_EQ(r.rows[0].documentId, "doc-" + Partner(1).cells[kTaxId]) << "its document stays recorded";
}

// How the answer of a register step decides the row, and what a rerun does with it.
struct AnswerCase {
  const char* name;
  StepAnswer first;  // the answer to the first registration
  Outcome want;
  // Text the row's message must contain; an empty one matches any message.
  std::string messageHas;
  int requestsAfterRerun;  // registrations sent in all after a plain rerun
};

class RegisterAnswers : public Runner, public ::testing::WithParamInterface<AnswerCase> {};

// The script answers c.first only to a tax id's first registration within one fake; every other
// request succeeds. The rerun has its own fake, so nth starts again at 1 and any registration it
// sends also gets c.first. One is subtracted for the single document, which the rerun does not
// send again. For refused_connection that is document, registration and one more registration: 3 -
// 1 = 2.
TEST_P(RegisterAnswers, DecideTheRow) {
  const AnswerCase& c = GetParam();
  settings.parallel = 1;
  auto script = [&c](Step step, const std::string&, int nth) {
    return step == Step::Register && nth == 1 ? c.first : StepAnswer{};
  };
  FakeSteps steps(script);
  const RunResult r = Run({Partner(1)}, steps);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].outcome, c.want) << Message(r.rows[0]);
  EXPECT_NE(Message(r.rows[0]).find(c.messageHas), std::string::npos) << Message(r.rows[0]);
  FakeSteps rerun(script);
  (void)Run({Partner(1)}, rerun);
  const auto all = steps.Requests().size() + rerun.Requests().size();
  EXPECT_EQ(static_cast<int>(all) - 1, c.requestsAfterRerun) << "registrations, the one document aside";
}

// A default answer registers the row and the rerun sends nothing. A cut after writing that may
// have arrived is Unknown, and a plain rerun leaves it. A refused connection wrote nothing, so the
// row Failed and the rerun sends it again. A 409 that may have arrived is Unknown. A 422 Failed,
// and the rerun sends again.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterAnswers,
    ::testing::Values(
        AnswerCase{"taken", {}, Outcome::Registered, "", 1},
        AnswerCase{
            "cut_after_writing",
            {.err = errs::NetworkErrorf("connection reset by peer"), .written = true, .mayHaveArrived = true},
            Outcome::Unknown,
            "the request may have reached the gateway, but no complete answer came back: connection reset",
            1},
        AnswerCase{"refused_connection",
                   {.err = errs::NetworkErrorf("Couldn't connect to server"), .written = false},
                   Outcome::Failed,
                   "nothing was sent (a rerun sends it): Couldn't connect to server",
                   2},
        AnswerCase{"server_error_then_409_on_the_retry",
                   {.err = GatewaySaid(409, "The tax id is taken"), .written = true, .mayHaveArrived = true},
                   Outcome::Unknown,
                   "the retry was answered 409: The tax id is taken",
                   1},
        AnswerCase{"refused_for_good",
                   {.err = GatewaySaid(422, "Validation failed"), .written = true},
                   Outcome::Failed,
                   "the partner does not exist yet (its password stays in",
                   2}),
    [](const ::testing::TestParamInfo<AnswerCase>& i) { return std::string(i.param.name); });

// The first run's registration is cut after writing, which leaves the row Unknown. With
// resendUnknown, the second run resends only the registration; a 409 answers it, and the row
// counts as Registered with the gateway's words in its message.
TEST_F(Runner, OnePasswordPerPartnerWhateverIsResent) {
  settings.parallel = 1;
  // The first registration is cut after it was written; the resent one is answered 409, with words.
  FakeSteps first([](Step step, const std::string&, int) {
    return step == Step::Register ? StepAnswer{.err = errs::NetworkErrorf("empty reply from server"),
                                               .written = true,
                                               .mayHaveArrived = true}
                                  : StepAnswer{};
  });
  EXPECT_EQ(Outcomes(Run({Partner(1)}, first)), std::vector<Outcome>{Outcome::Unknown});
  // Without this, a plain rerun sends nothing for an Unknown row, as the cut_after_writing case
  // shows.
  settings.resendUnknown = true;
  FakeSteps resent([](Step, const std::string&, int) {
    return StepAnswer{.err = GatewaySaid(409, "The user name is taken by another partner"), .written = true};
  });
  const RunResult r = Run({Partner(1)}, resent);
  EXPECT_EQ(Outcomes(r), std::vector<Outcome>{Outcome::Registered});
  EXPECT_NE(Message(r.rows[0]).find("The user name is taken by another partner"), std::string::npos)
      << Message(r.rows[0]);

  // The first fake saw the document and then the registration, the second only the registration:
  // the document is not sent again.
  const auto a = first.Requests(), b = resent.Requests();
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].step, Step::Register);
  EXPECT_EQ(a[1].password, b[0].password) << "the resent registration carries the first password";
  const std::string tax = Partner(1).cells[kTaxId];
  // One header and one line for the partner, with its comma-holding company name quoted and the
  // password both registrations carried.
  EXPECT_EQ(CredentialsText(), "taxId,userName,email,companyName,password\n" + tax +
                                   ",admin1,office1@acme.example,\"Acme 1, d.o.o.\"," + a[1].password + "\n");
}

// The first run's registration fails with 503 after writing, so its password is kept in creds.csv.
// The second run points credentialsOut at another file: the row Fails without sending any request,
// its message names the file holding the password, and its hint gives the flag to rerun with that
// file.
TEST_F(Runner, APasswordTheFileNoLongerHoldsIsNotReplaced) {
  settings.parallel = 1;
  FakeSteps first([](Step step, const std::string&, int) {
    return step == Step::Register ? StepAnswer{.err = GatewaySaid(503, "down"), .written = true}
                                  : StepAnswer{};
  });
  EXPECT_EQ(Outcomes(Run({Partner(1)}, first)), std::vector<Outcome>{Outcome::Failed});
  // Saved before the path changes; the message and the hint must name this file.
  const std::string held = settings.credentialsOut;
  settings.credentialsOut = dir.Path() + "/other.csv";
  FakeSteps second;
  const RunResult r = Run({Partner(1)}, second);
  EXPECT_EQ(Outcomes(r), std::vector<Outcome>{Outcome::Failed});
  EXPECT_TRUE(second.Requests().empty()) << "nothing is sent with a new password";
  EXPECT_NE(Message(r.rows[0]).find("with the password kept in " + held), std::string::npos)
      << Message(r.rows[0]);
  const errs::Error* rec = errs::AsError(r.rows[0].error);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Hint, "rerun with --credentials-out " + held);
}

}  // namespace
}  // namespace tamrix::onboard
