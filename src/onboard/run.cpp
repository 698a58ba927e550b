#include "onboard/run.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/identity.hpp"
#include "output/output.hpp"
#include "util/strings.hpp"

namespace tamrix::onboard {

namespace {

// How one step ended.
struct StepEnd {
  StepState state = StepState::Failed;
  std::string documentId, requestId, errorCode, message;
  int httpStatus = 0;
  int exitCode = 0;
  bool authExpired = false;
  bool journalBroken = false;
};

std::string errorCodeOf(const errs::error& err) {
  if (const errs::Error* rec = errs::AsError(err)) return rec->Code;
  if (errs::IsCanceled(err)) return "CANCELED";
  return "UNCLASSIFIED";
}

std::string messageOf(const errs::error& err) {
  if (errs::IsCanceled(err)) return "stopped by a second interrupt";
  // A gateway's own line breaks stay escaped inside each item, apart from those between items.
  return output::ErrorText(err);
}

class Runner {
 public:
  Runner(const std::vector<ManifestRow>& rows, const PlanSettings& settings, Journal& journal,
         const RunConfig& cfg)
      : rows_(rows), settings_(settings), journal_(journal), cfg_(cfg) {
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
    const int workers =
        std::clamp<int>(cfg_.parallel, 1, static_cast<int>(std::max<std::size_t>(rows_.size(), 1)));
    {
      std::vector<std::jthread> pool;
      pool.reserve(static_cast<std::size_t>(workers));
      for (int w = 0; w < workers; ++w) pool.emplace_back([this] { work(); });
    }
    RunResult out;
    out.interrupted = cfg_.soft.stop_requested() || cfg_.hard.stop_requested();
    out.authExpired = authError_;
    for (RowResult& r : results_) {
      if (r.outcome != Outcome::NotStarted) continue;
      if (out.interrupted) {
        r.exitCode = 130;
        r.message = "not started: the run was interrupted";
      } else if (authError_) {
        r.exitCode = errs::CatAuth;
        r.errorCode = "AUTH_ERROR";
        r.message = "not started: the sign-in expired during the run";
      } else {
        r.exitCode = errs::CatInternal;
        r.message = "not started: the journal could not be written";
      }
    }
    out.rows = std::move(results_);
    return out;
  }

 private:
  bool halted() const { return cfg_.soft.stop_requested() || cfg_.hard.stop_requested() || halt_.load(); }

  void work() {
    for (;;) {
      if (halted()) return;
      const std::size_t i = next_.fetch_add(1);
      if (i >= rows_.size()) return;
      runRow(rows_[i], results_[i]);
      std::lock_guard lock(progressMu_);
      ++progress_.finished;
      if (results_[i].outcome == Outcome::Failed || results_[i].outcome == Outcome::Changed)
        ++progress_.failed;
      if (results_[i].outcome == Outcome::Unknown) ++progress_.unknown;
      if (cfg_.onProgress) cfg_.onProgress(progress_);
    }
  }

  void runRow(const ManifestRow& row, RowResult& res) {
    static const RowHistory kNone;
    const auto found = journal_.History().find(row.cells[kTaxId]);
    const RowHistory& h = found == journal_.History().end() ? kNone : found->second;
    std::string what;
    const Outcome foreseen = Foresee(row, journal_.History(), cfg_.resendUnknown, what);
    if (foreseen != Outcome::NotStarted) {
      res.outcome = foreseen;
      res.message = what;
      res.documentId = h.document.documentId;
      const StepRecord& last = h.registration.state != StepState::None ? h.registration : h.document;
      res.requestId = last.requestId;
      if (foreseen == Outcome::Changed) {
        res.exitCode = errs::CatUsage;
        res.errorCode = "USAGE_ERROR";
      } else if (foreseen == Outcome::Unknown) {
        res.errorCode = last.errorCode.empty() ? "UNKNOWN_OUTCOME" : last.errorCode;
        res.exitCode = last.errorCode == "SERVER_ERROR" ? errs::CatServer : errs::CatNetwork;
        res.unknownHint = true;
      }
      return;
    }
    RowRequests req = BuildRequests(row, settings_);
    if (h.document.state == StepState::Done) {
      res.documentId = h.document.documentId;
    } else {
      const StepEnd end = runStep(Step::Document, row, req, h.document.state == StepState::Unknown);
      res.requestId = end.requestId;
      if (end.state != StepState::Done) return finish(res, end);
      res.documentId = end.documentId;
    }
    std::string generated;
    if (cfg_.credentials != nullptr) {
      auto pw = GeneratePassword();
      if (!pw) return finish(res, failedBeforeSending(pw.error()));
      generated = std::move(*pw);
      req.partner.Password = generated;
      if (auto w = cfg_.credentials->Append(req.partner.TaxID, req.partner.UserName, generated); !w) {
        util::SecureZero(generated.data(), generated.size());
        util::SecureZero(req.partner.Password.data(), req.partner.Password.size());
        halt_ = true;
        return finish(res, failedBeforeSending(w.error()));
      }
    }
    const StepEnd end = runStep(Step::Register, row, req, h.registration.state == StepState::Unknown);
    util::SecureZero(generated.data(), generated.size());
    util::SecureZero(req.partner.Password.data(), req.partner.Password.size());
    res.requestId = end.requestId;
    if (end.state != StepState::Done) return finish(res, end);
    res.outcome = Outcome::Registered;
  }

  static StepEnd failedBeforeSending(const errs::error& err) {
    StepEnd e;
    e.state = StepState::Failed;
    e.errorCode = errorCodeOf(err);
    e.message = messageOf(err);
    e.exitCode = errs::ExitCodeFor(err);
    return e;
  }

  static void finish(RowResult& res, const StepEnd& end) {
    res.outcome = end.state == StepState::Unknown ? Outcome::Unknown : Outcome::Failed;
    res.errorCode = end.errorCode;
    res.message = end.message;
    res.exitCode = end.exitCode;
    res.unknownHint = end.state == StepState::Unknown;
    if (!end.requestId.empty()) res.requestId = end.requestId;
  }

  StepEnd runStep(Step step, const ManifestRow& row, const RowRequests& req, bool resend) {
    // A pause asked for by the gateway holds every worker before its next request.
    if (cfg_.hard.stop_requested() || (cfg_.pause && !cfg_.pause->Wait(cfg_.hard))) {
      return failedBeforeSending(errs::error::canceled());
    }
    JournalEntry entry{.key = row.cells[kTaxId],
                       .line = row.line,
                       .step = step,
                       .state = StepState::Sending,
                       .fields = RowFields(row)};
    if (auto w = journal_.Append(entry); !w) {
      halt_ = true;
      StepEnd e = failedBeforeSending(w.error());
      e.journalBroken = true;
      return e;
    }
    entry.fields.clear();
    const api::Client client = cfg_.client.WithTracer(cfg_.tracer);
    api::CallRecord call;
    errs::error err;
    std::string documentId;
    if (step == Step::Document) {
      auto r = client.CreateVerificationDocument(cfg_.hard, cfg_.token, req.document, &call);
      if (r) documentId = r->VerificationDocumentID;
      if (!r) err = r.error();
    } else {
      auto r = client.RegisterPartner(cfg_.hard, req.partner, &call);
      if (!r) err = r.error();
    }
    if (cfg_.audit) {
      cfg_.audit({.Command = "admin onboard",
                  .Username = step == Step::Document ? cfg_.username : std::string(),
                  .Method = "POST",
                  .URL = std::string(step == Step::Document ? api::kDocumentsPath : api::kSignupPath),
                  .Outcome = err ? "error" : "ok",
                  .ErrorCode = err ? errorCodeOf(err) : std::string()});
    }
    StepEnd end;
    end.requestId = call.RequestID();
    const errs::Error* rec = errs::AsError(err);
    const int status = rec != nullptr ? rec->HTTPStatus : 0;
    if (!err) {
      end.state = StepState::Done;
      end.documentId = documentId;
    } else if (status == 409 && (resend || call.Unanswered())) {
      // The earlier send (of an earlier run, or an attempt of this one) was taken.
      end.state = StepState::Done;
    } else {
      end.errorCode = errorCodeOf(err);
      end.message = messageOf(err);
      end.httpStatus = status;
      end.exitCode = errs::ExitCodeFor(err);
      if (rec != nullptr && !rec->RequestID.empty()) end.requestId = rec->RequestID;
      const bool answered = status > 0;
      // Written, and no whole answer said whether it was taken.
      const bool unknown = !answered && call.Unanswered();
      end.state = unknown ? StepState::Unknown : StepState::Failed;
      if (unknown) {
        end.message =
            "the request may have reached the gateway, but no complete answer came back: " + end.message;
      }
      if (status == 401) {
        end.authExpired = true;
        std::lock_guard lock(progressMu_);
        if (!authError_) authError_ = err;
        halt_ = true;
      }
    }
    entry.state = end.state;
    entry.documentId = end.documentId;
    entry.requestId = end.requestId;
    entry.errorCode = end.errorCode;
    entry.httpStatus = end.httpStatus;
    entry.message = end.message;
    if (auto w = journal_.Append(entry); !w) halt_ = true;
    return end;
  }

  const std::vector<ManifestRow>& rows_;
  const PlanSettings& settings_;
  Journal& journal_;
  const RunConfig& cfg_;
  std::vector<RowResult> results_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> halt_{false};
  std::mutex progressMu_;
  Progress progress_;
  errs::error authError_;
};

}  // namespace

std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::NotStarted:
      return "not-started";
    case Outcome::Registered:
      return "registered";
    case Outcome::Skipped:
      return "skipped";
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
    what = "done by an earlier run";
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

RunResult RunRows(const std::vector<ManifestRow>& rows, const PlanSettings& settings, Journal& journal,
                  const RunConfig& cfg) {
  Runner runner(rows, settings, journal, cfg);
  return runner.Run();
}

nlohmann::ordered_json ReportJSON(const std::vector<RowResult>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const RowResult& r : rows) {
    out.push_back({{"row", r.line},
                   {"companyName", r.companyName},
                   {"taxId", r.taxId},
                   {"documentNumber", r.documentNumber},
                   {"documentId", r.documentId},
                   {"outcome", OutcomeName(r.outcome)},
                   {"errorCode", r.errorCode},
                   {"message", r.message},
                   {"requestId", r.requestId}});
  }
  return out;
}

std::string SummaryLine(const RunResult& r) {
  std::size_t ok = 0, skipped = 0, failed = 0, unknown = 0, changed = 0, notStarted = 0;
  for (const RowResult& row : r.rows) {
    switch (row.outcome) {
      case Outcome::Registered:
        ++ok;
        break;
      case Outcome::Skipped:
        ++ok;
        ++skipped;
        break;
      case Outcome::Failed:
        ++failed;
        break;
      case Outcome::Unknown:
        ++unknown;
        break;
      case Outcome::Changed:
        ++changed;
        break;
      case Outcome::NotStarted:
        ++notStarted;
        break;
    }
  }
  std::string line =
      fmt::format("{} of {} partner{} onboarded", ok, r.rows.size(), r.rows.size() == 1 ? "" : "s");
  if (skipped > 0) line += fmt::format(" ({} already done)", skipped);
  std::vector<std::string> bad;
  if (failed > 0) bad.push_back(fmt::format("{} failed", failed));
  if (unknown > 0) bad.push_back(fmt::format("{} unknown", unknown));
  if (changed > 0) bad.push_back(fmt::format("{} changed", changed));
  if (notStarted > 0) bad.push_back(fmt::format("{} not started", notStarted));
  if (bad.empty()) return line;
  line +=
      "; " + fmt::format("{}", fmt::join(bad, ", ")) + ": see the report; rerun the same command to retry";
  return line;
}

}  // namespace tamrix::onboard
