#include "onboard/run.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/identity.hpp"
#include "onboard/row_trace.hpp"
#include "output/output.hpp"
#include "util/strings.hpp"

namespace tamrix::onboard {

namespace {

// Whether an attempt of `call` may have been taken without the caller learning so: one was written
// and no whole answer came back, or one was answered 5xx before the attempt that ended the call.
bool MayHaveArrived(const api::CallRecord& call) {
  if (call.Unanswered()) return true;
  for (std::size_t i = 0; i + 1 < call.attempts.size(); ++i) {
    if (call.attempts[i].status >= 500) return true;
  }
  return false;
}

// Sends through the gateway client, one audit line per step.
class GatewayExecutor final : public StepExecutor {
 public:
  explicit GatewayExecutor(GatewaySession s) : s_(std::move(s)) {}

  StepAnswer CreateDocument(std::stop_token stop,
                            const api::CreateVerificationDocumentRequest& req) override {
    api::CallRecord call;
    auto r = s_.client.WithTracer(s_.tracer).CreateVerificationDocument(stop, s_.token, req, &call);
    StepAnswer a = answer(call, r ? errs::error() : r.error(), s_.username, api::kDocumentsPath, req.TaxID,
                          req.DocumentNumber);
    if (r) a.documentId = r->VerificationDocumentID;
    return a;
  }

  StepAnswer RegisterPartner(std::stop_token stop, const api::RegisterPartnerRequest& req) override {
    api::CallRecord call;
    auto r = s_.client.WithTracer(s_.tracer).RegisterPartner(stop, req, &call);
    return answer(call, r ? errs::error() : r.error(), {}, api::kSignupPath, req.TaxID, req.DocumentNumber);
  }

 private:
  // The audit line of a step carries the partner it was for and what the gateway said last.
  StepAnswer answer(const api::CallRecord& call, errs::error err, const std::string& user,
                    std::string_view path, const std::string& taxId, const std::string& documentNumber) {
    if (s_.audit) {
      const api::Attempt* last = call.Last();
      s_.audit({.Command = "admin onboard",
                .Username = user,
                .Method = "POST",
                .URL = std::string(path),
                .HTTPStatus = last != nullptr ? last->status : 0,
                .RequestID = call.RequestID(),
                .Outcome = err ? "error" : "ok",
                .ErrorCode = ErrorCodeOf(err),
                .TaxID = taxId,
                .DocumentNumber = documentNumber});
    }
    StepAnswer a{.err = std::move(err),
                 .requestId = call.RequestID(),
                 .written = call.Written(),
                 .mayHaveArrived = MayHaveArrived(call)};
    return a;
  }

  GatewaySession s_;
};

// How one step ended.
struct StepEnd {
  StepState state = StepState::Failed;
  std::string documentId{}, requestId{};
  errs::error error{};   // why it is not done; for a done step, the gateway's words worth keeping
  bool adopted = false;  // a document the gateway already held, taken as the row's
};

int statusOf(const errs::error& err) {
  const errs::Error* rec = errs::AsError(err);
  return rec != nullptr ? rec->HTTPStatus : 0;
}

// `err` with `prefix` before its message and `suffix` after it, keeping its category, code,
// status, request id and items (a gateway's field errors).
errs::error reworded(const errs::error& err, std::string_view prefix, std::string_view suffix = {}) {
  const errs::Error* rec = errs::AsError(err);
  if (rec == nullptr) {
    const std::string text = errs::IsCanceled(err) ? "stopped by a second interrupt" : err.text();
    std::string message = fmt::format("{}{}{}", prefix, text, suffix);
    return errs::IsCanceled(err) ? errs::error::plain(std::move(message), errs::error::canceled())
                                 : errs::error::plain(std::move(message));
  }
  auto copy = std::make_shared<errs::Error>(*rec);
  copy->Message = fmt::format("{}{}{}", prefix, rec->heading(), suffix);
  return errs::error(std::move(copy));
}

// A record for what the journal says of a step.
errs::error journalError(const StepRecord& s, std::string message) {
  // A code the journal names that this version does not know reads as an unknown outcome.
  const errs::Code code = errs::ParseCode(s.errorCode).value_or(errs::Code::UnknownOutcome);
  const errs::Category cat = code == errs::Code::ServerError ? errs::CatServer : errs::CatNetwork;
  return errs::New(cat, code, std::move(message));
}

// A row left alone because another run on this machine is onboarding its tax id right now.
errs::error elsewhereError(long pid, const StepRecord& s) {
  return errs::WithHint(
      errs::New(
          errs::CatBusy, errs::Code::OnboardingElsewhere,
          fmt::format("not sent: another run (process {}{}) is onboarding this tax id in this environment",
                      pid, s.manifest.empty() ? "" : ", manifest " + s.manifest)),
      "let that run end, then run the same command again");
}

// The step a row is held at: the one in flight, else the registration if it was ever sent.
const StepRecord& heldStep(const RowHistory& h) {
  if (h.document.inFlight || h.registration.state == StepState::None) return h.document;
  return h.registration;
}

class Runner {
 public:
  Runner(const std::vector<ManifestRow>& rows, const BatchSettings& settings, Journal& journal,
         const RunEnv& env)
      : rows_(rows),
        settings_(settings),
        journal_(journal),
        env_(env),
        onSoft_(env.soft, [this] { firstStop(); }),
        onHard_(env.hard, [this] { firstStop(); }) {
    results_.resize(rows.size());
    progress_.total = rows.size();
  }

  RunResult Run() {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      results_[i].line = rows_[i].line;
      results_[i].companyName = rows_[i].cells[kCompanyName];
      results_[i].taxId = rows_[i].cells[kTaxId];
      results_[i].documentNumber = rows_[i].cells[kDocumentNumber];
    }
    started_ = true;
    const int workers =
        std::clamp<int>(settings_.parallel, 1, static_cast<int>(std::max<std::size_t>(rows_.size(), 1)));
    {
      std::vector<std::jthread> pool;
      pool.reserve(static_cast<std::size_t>(workers));
      for (int w = 0; w < workers; ++w) pool.emplace_back([this] { work(); });
    }
    // A failure here leaves the last outcomes to replay as unknown on the next run, never worse.
    (void)journal_.Sync();
    RunResult out;
    out.interrupted = env_.soft.stop_requested() || env_.hard.stop_requested();
    out.authExpired = authError_;
    for (RowResult& r : results_) {
      if (r.outcome != Outcome::NotStarted) continue;
      if (r.error && !errs::IsCanceled(r.error)) continue;
      if (out.interrupted) {
        r.error = errs::error::plain("not started: the run was interrupted", errs::error::canceled());
      } else if (authError_) {
        r.error = errs::AuthErrorf("not started: the sign-in expired during the run");
      } else {
        r.error = errs::error::plain(fmt::format(
            "not started: {}", haltReason_.empty() ? "the journal could not be written" : haltReason_));
      }
    }
    out.rows = std::move(results_);
    return out;
  }

 private:
  bool halted() const { return anyStop_.stop_requested() || halt_.load(); }

  // The first stop: nothing new is sent from now on; those asking are told what is in flight.
  void firstStop() {
    if (!anyStop_.request_stop()) return;
    if (env_.onFirstStop && started_.load()) env_.onFirstStop(running_.load());
  }

  void halt(std::string why) {
    std::lock_guard lock(progressMu_);
    if (haltReason_.empty()) haltReason_ = std::move(why);
    halt_ = true;
  }

  void work() {
    for (;;) {
      if (halted()) return;
      const std::size_t i = next_.fetch_add(1);
      if (i >= rows_.size()) return;
      ++running_;
      runRow(rows_[i], results_[i]);
      --running_;
      std::lock_guard lock(progressMu_);
      ++progress_.finished;
      if (results_[i].outcome == Outcome::Skipped) ++progress_.earlier;
      if (results_[i].outcome == Outcome::Failed || results_[i].outcome == Outcome::Changed)
        ++progress_.failed;
      if (results_[i].outcome == Outcome::Unknown) ++progress_.unknown;
      if (env_.onProgress) env_.onProgress(progress_);
    }
  }

  void runRow(const ManifestRow& row, RowResult& res) {
    static const RowHistory kNone;
    const auto found = journal_.History().find(row.cells[kTaxId]);
    const RowHistory& h = found == journal_.History().end() ? kNone : found->second;
    std::string what;
    const Outcome foreseen = Foresee(row, journal_.History(), settings_.resendUnknown, what);
    if (foreseen == Outcome::Unknown) {
      if (const auto pid = LiveClaimant(h)) {
        res.error = elsewhereError(*pid, heldStep(h));
        return;
      }
    }
    if (foreseen != Outcome::NotStarted) {
      res.outcome = foreseen;
      res.documentId = h.document.documentId;
      const StepRecord& last = h.registration.state != StepState::None ? h.registration : h.document;
      res.requestId = last.requestId;
      if (foreseen == Outcome::Skipped) res.note = what;
      if (foreseen == Outcome::Changed) res.error = errs::UsageErrorf("{}", what);
      if (foreseen == Outcome::Unknown) res.error = journalError(last, what);
      return;
    }
    RowRequests req = BuildRequests(row, settings_);
    if (h.document.state == StepState::Done) {
      res.documentId = h.document.documentId;
    } else {
      const StepEnd end = runStep(Step::Document, row, req, h.document.state);
      res.requestId = end.requestId;
      if (end.state != StepState::Done) return finish(res, end);
      res.documentId = end.documentId;
      if (end.adopted) res.note = output::ErrorText(end.error);
    }
    if (env_.credentials != nullptr) {
      auto pw = passwordFor(row, h.registration);
      if (!pw) return finish(res, StepEnd{.error = pw.error()});
      req.partner.Password = std::move(*pw);
    }
    const StepEnd end = runStep(Step::Register, row, req, h.registration.state);
    util::SecureZero(req.partner.Password.data(), req.partner.Password.size());
    res.requestId = end.requestId;
    if (end.state != StepState::Done) {
      finish(res, end);
      const int status = statusOf(end.error);
      if (env_.credentials != nullptr && end.state == StepState::Failed && status >= 400 && status < 500 &&
          status != 401 && status != 408 && status != 429) {
        res.error = reworded(end.error, "",
                             fmt::format("; the partner does not exist yet (its password stays in {} and is "
                                         "sent again when the fixed row is sent)",
                                         env_.credentials->Path()));
      }
      return;
    }
    res.outcome = Outcome::Registered;
    res.error = end.error;
  }

  // The partner's password: the one its credentials file holds, or (never sent before) a new one
  // written and fsynced there before it is sent.
  errs::Result<std::string> passwordFor(const ManifestRow& row, const StepRecord& registration) {
    CredentialsFile& file = *env_.credentials;
    if (auto kept = file.PasswordOf(row.cells[kTaxId])) return std::move(*kept);
    if (registration.state != StepState::None) {
      const std::string held = registration.credentials.empty()
                                   ? "the credentials file of the run that sent it"
                                   : registration.credentials;
      return errs::fail(errs::WithHint(
          errs::UsageErrorf(
              "not sent: this partner's registration was sent before with the password kept in {}, "
              "and {} holds no password for tax id {}",
              held, file.Path(), row.cells[kTaxId]),
          registration.credentials.empty() || registration.credentials == file.Path()
              ? fmt::format("restore {} from a backup and rerun the same command", file.Path())
              : fmt::format("rerun with --credentials-out {}", registration.credentials)));
    }
    TRY_ASSIGN(std::string generated, GeneratePassword());
    auto w = file.Append({.taxId = row.cells[kTaxId],
                          .userName = row.cells[kUserName],
                          .email = row.cells[kEmail],
                          .companyName = row.cells[kCompanyName],
                          .password = generated});
    if (!w) {
      util::SecureZero(generated.data(), generated.size());
      halt(fmt::format("the credentials file {} could not be written", file.Path()));
      return errs::fail(w.error());
    }
    return generated;
  }

  static void finish(RowResult& res, const StepEnd& end) {
    res.outcome = end.state == StepState::Unknown ? Outcome::Unknown
                  : end.state == StepState::None  ? Outcome::NotStarted
                                                  : Outcome::Failed;
    res.error = end.error;
    if (!end.requestId.empty()) res.requestId = end.requestId;
  }

  // How a step ended, from what came of its request.
  static StepEnd decide(StepAnswer a, bool resend) {
    StepEnd end{.requestId = a.requestId};
    const int status = statusOf(a.err);
    if (const errs::Error* rec = errs::AsError(a.err); rec != nullptr && !rec->RequestID.empty())
      end.requestId = rec->RequestID;
    if (!a.err) {
      end.state = StepState::Done;
      end.documentId = std::move(a.documentId);
    } else if (status == 409 && resend) {
      // The earlier send (of an earlier run) was taken; the gateway's words are kept.
      end.state = StepState::Done;
      end.error = reworded(a.err, "the gateway already held it (409), taken as the earlier send: ");
    } else if (status == 409 && a.mayHaveArrived) {
      // An earlier attempt of this run may or may not be what the gateway holds.
      end.state = StepState::Unknown;
      end.error = reworded(
          a.err, "an earlier attempt may have reached the gateway, and the retry was answered 409: ");
    } else if (status == 409) {
      end.state = StepState::Failed;
      end.error =
          reworded(a.err,
                   "the gateway already holds this tax id or document number (an earlier run or another "
                   "tool registered it); not sent again: ");
    } else if (status > 0) {
      end.state = StepState::Failed;
      end.error = a.err;
    } else if (a.written && a.mayHaveArrived) {
      end.state = StepState::Unknown;
      end.error =
          reworded(a.err, "the request may have reached the gateway, but no complete answer came back: ");
    } else if (errs::IsCanceled(a.err)) {
      // Stopped before anything was written, or while waiting on a refusal (429): not started.
      end.state = StepState::None;
      end.error = a.err;
    } else {
      end.state = StepState::Failed;
      end.error = a.written ? a.err : reworded(a.err, "nothing was sent (a rerun sends it): ");
    }
    return end;
  }

  // Sends one step. `before` is what was known of it when the row was planned.
  StepEnd runStep(Step step, const ManifestRow& row, const RowRequests& req, StepState before) {
    const bool resend = before == StepState::Unknown;
    // A pause asked for by the gateway holds every worker before its next request; after a stop
    // nothing new is sent, so a stop also ends the pause.
    if (anyStop_.stop_requested() || (env_.pause && !env_.pause->Wait(anyStop_.get_token()))) {
      return StepEnd{.state = StepState::None, .error = errs::error::canceled()};
    }
    JournalEntry entry{.key = row.cells[kTaxId],
                       .line = row.line,
                       .step = step,
                       .state = StepState::Sending,
                       .fields = RowFields(row)};
    if (step == Step::Register && env_.credentials != nullptr) entry.credentials = env_.credentials->Path();
    if (env_.ledger != nullptr) {
      // No two runs send the same tax id: the step is claimed in the environment's ledger first.
      auto claim = env_.ledger->Claim(entry, before);
      if (!claim) {
        halt(fmt::format("the ledger {} could not be written", env_.ledger->Path()));
        return StepEnd{.error = claim.error()};
      }
      if (!claim->granted) return refusedClaim(claim->found);
    }
    if (auto w = journal_.Append(entry); !w) {
      halt(fmt::format("the journal {} could not be written", journal_.Path()));
      if (env_.ledger != nullptr) {
        (void)env_.ledger->Append({.key = entry.key,
                                   .line = entry.line,
                                   .step = step,
                                   .state = StepState::Failed,
                                   .message = "not sent: the journal could not be written"});
      }
      return StepEnd{.error = w.error()};
    }
    entry.fields.clear();
    entry.credentials.clear();
    const TraceRowScope traceRow(row.line, row.cells[kTaxId]);
    StepAnswer answer = step == Step::Document ? env_.steps->CreateDocument(env_.hard, req.document)
                                               : env_.steps->RegisterPartner(env_.hard, req.partner);
    const bool written = answer.written;
    StepEnd end = decide(std::move(answer), resend);
    if (step == Step::Document && end.state == StepState::Failed && statusOf(end.error) == 409)
      adopt(end, row);
    if (statusOf(end.error) == 401 && end.state == StepState::Failed) {
      std::lock_guard lock(progressMu_);
      if (!authError_) authError_ = end.error;
      halt_ = true;
    }
    // A stop before the gateway took it leaves the step as never done: the journal says failed
    // (sent again by a rerun), the report says not started.
    entry.state = end.state == StepState::None ? StepState::Failed : end.state;
    entry.documentId = end.documentId;
    entry.requestId = end.requestId;
    entry.errorCode = end.state == StepState::Done ? std::string() : ErrorCodeOf(end.error);
    entry.httpStatus = end.state == StepState::Done ? 0 : statusOf(end.error);
    entry.message = end.error ? output::ErrorText(end.error) : std::string();
    // The ledger's line is lost at worst with the last outcomes of the journal, and says no more.
    if (env_.ledger != nullptr) (void)env_.ledger->Append(entry);
    // The outcome line rides on the next group's fsync: lost in a crash, its step replays as
    // unknown, which is never wrong.
    if (auto w = journal_.Append(entry, false); !w) {
      halt(fmt::format("the journal {} could not be written", journal_.Path()));
      // What was sent may have been taken: without its outcome on record it is unknown.
      if (written) {
        end.state = StepState::Unknown;
        end.error = reworded(w.error(),
                             "the request went out, but its outcome could not be written to the "
                             "journal: ");
      }
    }
    return end;
  }

  // A document number the gateway already holds: taken as the row's document when the admin said
  // so, else the refusal names the option that does.
  void adopt(StepEnd& end, const ManifestRow& row) const {
    if (settings_.adoptExistingDocuments) {
      end.state = StepState::Done;
      end.adopted = true;
      end.error = errs::error::plain(
          fmt::format("the existing document {} was adopted (the gateway already held that number, 409)",
                      row.cells[kDocumentNumber]));
      return;
    }
    end.error =
        reworded(end.error, "",
                 fmt::format(" (if document {} on the gateway is this partner's, rerun with "
                             "--adopt-existing-documents to register the partner naming it; otherwise "
                             "give the row another document number)",
                             row.cells[kDocumentNumber]));
  }

  // A claim the ledger refused: another run holds the tax id, or recorded its step meanwhile.
  static StepEnd refusedClaim(const RowHistory& found) {
    if (const auto pid = LiveClaimant(found)) {
      return StepEnd{.state = StepState::None, .error = elsewhereError(*pid, heldStep(found))};
    }
    return StepEnd{
        .state = StepState::None,
        .error = errs::WithHint(
            errs::New(errs::CatBusy, errs::Code::OnboardingElsewhere,
                      "not sent: another run recorded a step of this tax id while this one was running"),
            "run the same command again: it goes by what that run did")};
  }

  const std::vector<ManifestRow>& rows_;
  const BatchSettings& settings_;
  Journal& journal_;
  const RunEnv& env_;
  std::vector<RowResult> results_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> halt_{false};
  std::mutex progressMu_;
  Progress progress_;
  errs::error authError_;
  std::string haltReason_;
  std::atomic<std::size_t> running_{0};  // rows in flight
  std::atomic<bool> started_{false};
  std::stop_source anyStop_;  // either stop
  std::stop_callback<std::function<void()>> onSoft_, onHard_;
};

}  // namespace

std::string RowMessage(const RowResult& r) {
  return r.error ? output::ErrorText(r.error) : util::EscapeControls(r.note);
}

std::string ErrorCodeOf(const errs::error& err) {
  if (!err) return {};
  if (const errs::Error* rec = errs::AsError(err)) return std::string(errs::CodeName(rec->Code));
  if (errs::IsCanceled(err)) return std::string(errs::kCanceled);
  return std::string(errs::kUnclassified);
}

std::unique_ptr<StepExecutor> NewGatewayExecutor(GatewaySession session) {
  return std::make_unique<GatewayExecutor>(std::move(session));
}

std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::NotStarted:
      return "not-started";
    case Outcome::Registered:
    case Outcome::Skipped:  // by an earlier run: the report reads the same as for this run's
      return "registered";
    case Outcome::Failed:
      return "failed";
    case Outcome::Unknown:
      return "unknown";
    case Outcome::Changed:
      return "changed";
  }
  return "failed";
}

Outcome Foresee(const ManifestRow& row, const std::map<std::string, RowHistory>& history, bool resendUnknown,
                std::string& what) {
  const auto found = history.find(row.cells[kTaxId]);
  if (found == history.end()) {
    what = "create the document, then register the partner";
    return Outcome::NotStarted;
  }
  const RowHistory& h = found->second;
  // A row whose step is done must still be the row that was sent.
  for (const StepRecord* done : {&h.registration, &h.document}) {
    if (done->state != StepState::Done) continue;
    const auto now = RowFields(row);
    std::vector<std::string> changed;
    for (std::string_view col : kColumnNames) {
      const std::string key(col);
      auto a = now.find(key);
      auto b = done->fields.find(key);
      const std::string va = a == now.end() ? "" : a->second;
      const std::string vb = b == done->fields.end() ? "" : b->second;
      if (va != vb) changed.push_back(key);
    }
    if (!changed.empty()) {
      what = fmt::format("changed since its {} step was done: {}; not sent again",
                         done == &h.document ? "document" : "registration", fmt::join(changed, ", "));
      return Outcome::Changed;
    }
    break;
  }
  if (h.registration.state == StepState::Done) {
    // The date of the journal line that recorded it (RFC 3339: the date is its first ten bytes).
    const std::string_view date = std::string_view(h.registration.time).substr(0, 10);
    what = date.size() == 10 ? fmt::format("registered by an earlier run on {}", date)
                             : "registered by an earlier run";
    // Done by a run of another manifest (a renamed or re-exported one): the ledger says which.
    if (!h.registration.manifest.empty()) what += fmt::format(", from manifest {}", h.registration.manifest);
    return Outcome::Skipped;
  }
  for (const StepRecord* s : {&h.document, &h.registration}) {
    if (s->state == StepState::Unknown && !resendUnknown) {
      what = fmt::format(
          "the {} step has an unknown outcome (the request may have reached the gateway); not "
          "sent again without --resend-unknown",
          s == &h.document ? "document" : "registration");
      return Outcome::Unknown;
    }
    if (s == &h.document && s->state != StepState::Done) break;
  }
  if (h.document.state == StepState::Done) {
    what = "register the partner (its document was created by an earlier run)";
  } else {
    what = "create the document, then register the partner";
  }
  return Outcome::NotStarted;
}

RowResult StatusOf(const ManifestRow& row, const std::map<std::string, RowHistory>& history) {
  RowResult res{.line = row.line,
                .companyName = row.cells[kCompanyName],
                .taxId = row.cells[kTaxId],
                .documentNumber = row.cells[kDocumentNumber]};
  const auto found = history.find(row.cells[kTaxId]);
  if (found == history.end()) {
    res.note = "nothing sent yet";
    return res;
  }
  const RowHistory& h = found->second;
  const StepRecord& last = h.registration.state != StepState::None ? h.registration : h.document;
  res.documentId = h.document.documentId;
  res.requestId = last.requestId;
  if (const auto pid = LiveClaimant(h)) {
    res.error = elsewhereError(*pid, heldStep(h));
    return res;
  }
  std::string what;
  res.outcome = Foresee(row, history, false, what);
  switch (res.outcome) {
    case Outcome::Skipped:
      res.note = std::move(what);
      return res;
    case Outcome::Changed:
      res.error = errs::UsageErrorf("{}", what);
      return res;
    case Outcome::Unknown:
      res.error = journalError(last, what);
      return res;
    default:
      break;
  }
  if (last.state == StepState::Failed) {
    res.outcome = Outcome::Failed;
    const bool refused = last.httpStatus >= 400 && last.httpStatus < 500;
    // The code the journal names; one this version does not know reads as what the status says.
    const errs::Code code =
        errs::ParseCode(last.errorCode).value_or(refused ? errs::Code::HttpError : errs::Code::NetworkError);
    auto rec = std::make_shared<errs::Error>(
        *errs::New(refused                           ? errs::CatUsage
                   : code == errs::Code::ServerError ? errs::CatServer
                                                     : errs::CatNetwork,
                   code,
                   last.message.empty()
                       ? fmt::format("the {} step failed", &last == &h.document ? "document" : "registration")
                       : last.message));
    rec->HTTPStatus = last.httpStatus;
    rec->RequestID = last.requestId;
    res.error = errs::error(std::move(rec));
    return res;
  }
  res.outcome = Outcome::NotStarted;
  res.note = h.document.state == StepState::Done ? "document created; the registration is not sent yet"
                                                 : "nothing sent yet";
  return res;
}

RunResult RunRows(const std::vector<ManifestRow>& rows, const BatchSettings& settings, Journal& journal,
                  const RunEnv& env) {
  Runner runner(rows, settings, journal, env);
  return runner.Run();
}

RunCounts CountOutcomes(const RunResult& r) {
  RunCounts c{.rows = r.rows.size()};
  for (const RowResult& row : r.rows) {
    switch (row.outcome) {
      case Outcome::Registered:
        ++c.onboarded;
        break;
      case Outcome::Skipped:
        ++c.onboarded;
        ++c.earlier;
        break;
      case Outcome::Failed:
        ++c.failed;
        break;
      case Outcome::Unknown:
        ++c.unknown;
        break;
      case Outcome::Changed:
        ++c.changed;
        break;
      case Outcome::NotStarted:
        ++c.notStarted;
        break;
    }
  }
  return c;
}

}  // namespace tamrix::onboard
