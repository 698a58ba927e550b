/*
 * Builds the nullable error handle and the record helpers declared alongside it. A handle holds
 * one kind tag and at most one shared payload: a record, or plain data (text, cause, errno). The
 * usage and aborted kinds reuse the plain data under a different tag. unwrap follows either
 * payload's cause, and AsError, IsCanceled, IsUserAborted and ExitCodeFor each walk that chain
 * from the outermost node and stop at the first match. Code names come from one table that is
 * searched in both directions.
 */
#include "errs/errs.hpp"

#include <ostream>

namespace tamrix::errs {

struct error::PlainData {
  std::string text;
  error cause;
  int osErrno = 0;
};

// A null record pointer gives an absent handle rather than a Record kind with nothing behind it,
// so text() and unwrap() never dereference null.
error::error(std::shared_ptr<const Error> record)
    : kind_(record ? Kind::Record : Kind::None), record_(std::move(record)) {}

error error::plain(std::string text) {
  return plain(std::move(text), error{}, 0);
}

error error::plain(std::string text, error cause, int osErrno) {
  error e;
  e.kind_ = Kind::Plain;
  e.plain_ = std::make_shared<const PlainData>(PlainData{std::move(text), std::move(cause), osErrno});
  return e;
}

error error::canceled() {
  error e;
  e.kind_ = Kind::Canceled;
  return e;
}

error error::usage(std::string text) {
  return usage(std::move(text), error{});
}

error error::usage(std::string text, error cause) {
  // Built as a plain error so that the text and cause live in PlainData; only the tag changes, and
  // text() and unwrap() treat Usage like Plain.
  error e = plain(std::move(text), std::move(cause), 0);
  e.kind_ = Kind::Usage;
  return e;
}

error error::aborted() {
  error e = plain("user aborted");
  e.kind_ = Kind::Aborted;
  return e;
}

std::string error::text() const {
  switch (kind_) {
    case Kind::None:
      return "";
    case Kind::Record:
      return record_->text();
    case Kind::Plain:
    case Kind::Usage:
    case Kind::Aborted:
      return plain_->text;
    case Kind::Canceled:
      return "interrupted";
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return "";
}

error error::unwrap() const {
  switch (kind_) {
    case Kind::Record:
      return record_->Cause;
    case Kind::Plain:
    case Kind::Usage:
    case Kind::Aborted:
      return plain_->cause;
    default:
      return {};
  }
}

std::string Error::text() const {
  std::string out = heading();
  for (const auto& item : Items) {
    out += kItemPrefix;
    out += item;
  }
  return out;
}

// Only plain handles keep an errno; usage and aborted handles store 0, and records and
// cancellation have no PlainData, so they answer 0.
int error::sysErrno() const {
  return plain_ ? plain_->osErrno : 0;
}

namespace {

struct CodeEntry {
  Code code;
  std::string_view name;
};

// Both lookups scan linearly and stop at the first match, so each name must appear once for
// ParseCode to map back to a single code.
constexpr CodeEntry kCodes[] = {
    {Code::Internal, "INTERNAL"},
    {Code::InternalError, "INTERNAL_ERROR"},
    {Code::AuditInit, "AUDIT_INIT"},
    {Code::RenderFailed, "RENDER_FAILED"},
    {Code::UsageError, "USAGE_ERROR"},
    {Code::InvalidInput, "INVALID_INPUT"},
    {Code::AuthError, "AUTH_ERROR"},
    {Code::Unauthorized, "UNAUTHORIZED"},
    {Code::Forbidden, "FORBIDDEN"},
    {Code::NetworkError, "NETWORK_ERROR"},
    {Code::ServerError, "SERVER_ERROR"},
    {Code::BadRequest, "BAD_REQUEST"},
    {Code::NotFound, "NOT_FOUND"},
    {Code::Conflict, "CONFLICT"},
    {Code::UnsupportedMediaType, "UNSUPPORTED_MEDIA_TYPE"},
    {Code::UnprocessableEntity, "UNPROCESSABLE_ENTITY"},
    {Code::HttpError, "HTTP_ERROR"},
    {Code::ConfigError, "CONFIG_ERROR"},
    {Code::SecretError, "SECRET_ERROR"},
    {Code::JournalBusy, "JOURNAL_BUSY"},
    {Code::UnknownOutcome, "UNKNOWN_OUTCOME"},
    {Code::BatchIncomplete, "BATCH_INCOMPLETE"},
    {Code::OnboardingElsewhere, "ONBOARDING_ELSEWHERE"},
};

}  // namespace

std::string_view CodeName(Code c) {
  for (const CodeEntry& e : kCodes) {
    if (e.code == c) return e.name;
  }
  // A code missing from the table prints as "INTERNAL", the same text as Code::Internal.
  return "INTERNAL";
}

std::optional<Code> ParseCode(std::string_view name) {
  for (const CodeEntry& e : kCodes) {
    if (e.name == name) return e.code;
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, Code c) {
  return out << CodeName(c);
}

ErrorPtr New(Category cat, Code code, std::string message) {
  auto e = std::make_shared<Error>();
  e->Cat = cat;
  e->Code = code;
  e->Message = std::move(message);
  return e;
}

const Error* AsError(const error& err) {
  // Stops when unwrap gives an absent handle. Because a plain error's cause is followed, a record
  // nested under plain layers is still found.
  for (error cur = err; cur; cur = cur.unwrap()) {
    if (auto* r = cur.record()) return r;
  }
  return nullptr;
}

// Walks the chain the same way as AsError but returns the shared pointer, so Wrap can hand back
// the existing record itself.
static ErrorPtr asErrorPtr(const error& err) {
  for (error cur = err; cur; cur = cur.unwrap()) {
    if (cur.record()) return cur.recordPtr();
  }
  return nullptr;
}

bool IsCanceled(const error& err) {
  for (error cur = err; cur; cur = cur.unwrap()) {
    if (cur.isCanceledNode()) return true;
  }
  return false;
}

bool IsUserAborted(const error& err) {
  for (error cur = err; cur; cur = cur.unwrap()) {
    if (cur.isAbortedNode()) return true;
  }
  return false;
}

error Wrap(const error& err, Category cat, Code code, std::string message) {
  if (!err) return {};
  // Keeps the first classification. For example, plain("x", NotFound record) wrapped as
  // ConfigError returns the NotFound record, and the outer text "x" is dropped.
  if (auto existing = asErrorPtr(err)) return existing;
  auto e = std::make_shared<Error>();
  e->Cat = cat;
  e->Code = code;
  e->Message = std::move(message);
  e->Cause = err;
  return ErrorPtr(e);
}

template <typename F>
static ErrorPtr copyWith(const ErrorPtr& e, F&& change) {
  if (!e) return nullptr;
  // Copies the whole record, including Cause and Items, so the original shared by other handles
  // stays unchanged.
  auto c = std::make_shared<Error>(*e);
  change(*c);
  return c;
}

ErrorPtr WithHint(const ErrorPtr& e, std::string hint) {
  return copyWith(e, [&](Error& c) { c.Hint = std::move(hint); });
}
ErrorPtr WithHTTPStatus(const ErrorPtr& e, int status) {
  return copyWith(e, [&](Error& c) { c.HTTPStatus = status; });
}
ErrorPtr WithRequestID(const ErrorPtr& e, std::string rid) {
  return copyWith(e, [&](Error& c) { c.RequestID = std::move(rid); });
}

int ExitCodeFor(const error& err) {
  if (!err) return 0;
  // Cancellation anywhere in the chain gives 130, even when a record with another category sits
  // above it.
  if (IsCanceled(err)) return 130;
  // The category value itself is the exit code: CatConfig gives 7.
  if (auto* r = AsError(err)) return static_cast<int>(r->Cat);
  // Reached only when the chain holds no record. A parser usage node gives 2; anything else gives
  // 1.
  for (error cur = err; cur; cur = cur.unwrap()) {
    if (cur.isUsageNode()) return CatUsage;
  }
  return 1;
}

}  // namespace tamrix::errs
