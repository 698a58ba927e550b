// Error record, categories and exit codes.
//
// Every failure reported to a user travels as an `Error` record (category, code, message, hint,
// HTTP status, request id, cause). A general, nullable handle `error` carries either such a
// record, a plain error (text and optional cause) or the cancellation error. Fallible functions
// return `Result<T>` (std::expected<T, error>).
#pragma once

#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tamrix::errs {

// Category doubles as the process exit code.
enum Category : int {
  CatInternal = 1,
  CatUsage = 2,
  CatAuth = 3,
  CatNetwork = 4,
  CatServer = 5,
  CatClient = 6,
  CatConfig = 7,
  CatSecret = 8,
  CatBusy = 9,  // another process holds what the command needs (a batch's journal)
};

// The code of an Error record: what kind of failure it is, for programs (the JSON error
// document, the audit log, a batch's report and journal). Every code the system emits is here;
// CodeName gives its text form.
enum class Code : unsigned char {
  Internal,              // a command ran without its invocation context
  InternalError,         // an exception reached the top (out of memory, a library's own)
  AuditInit,             // preparing the audit log failed
  RenderFailed,          // a result renderer failed
  UsageError,            // a missing or malformed flag, argument, input file, secret or header
  InvalidInput,          // an operation's checks refused its input
  AuthError,             // no usable sign-in for a protected call
  Unauthorized,          // the gateway answered 401
  Forbidden,             // the gateway answered 403
  NetworkError,          // the request failed at the transport level
  ServerError,           // a 5xx answer, or a success answer that cannot be read
  BadRequest,            // 400
  NotFound,              // 404
  Conflict,              // 409
  UnsupportedMediaType,  // 415
  UnprocessableEntity,   // 422
  HttpError,             // any other answer below 500 that is not a success
  ConfigError,           // the configuration file, an environment or the base URL
  SecretError,           // the OS secret store or the token files
  JournalBusy,           // another run holds a batch's journal
  UnknownOutcome,        // a request may have reached the gateway, and no answer came back
  BatchIncomplete,       // a batch ended with rows that are not registered
  OnboardingElsewhere,   // another live run is onboarding a row's tax id
};

// The text form of `c`: "USAGE_ERROR", "CONFLICT", ...
std::string_view CodeName(Code c);
// The code whose text form is `name`; nothing for any other text.
std::optional<Code> ParseCode(std::string_view name);
// For fmt and for test output.
inline std::string_view format_as(Code c) {
  return CodeName(c);
}
std::ostream& operator<<(std::ostream& out, Code c);
// What the audit log and a batch's report say in place of a code for a failure that is not an
// Error record (a plain error). Not a Code: nothing is ever classified as it.
inline constexpr std::string_view kUnclassified = "UNCLASSIFIED";
// What a batch's report says in place of a code for a step a second interrupt cancelled.
inline constexpr std::string_view kCanceled = "CANCELED";

struct Error;

// What goes before each of a record's items when its lines are joined: a line break of ours and
// the list mark.
inline constexpr std::string_view kItemPrefix = "\n  - ";

// Nullable error handle: absent, an Error record, a plain error, or the cancellation error.
class error {
 public:
  error() = default;
  error(std::shared_ptr<const Error> record);  // NOLINT(google-explicit-constructor)

  // A plain (foreign) error with a text, an optional cause and an optional errno value.
  static error plain(std::string text);
  static error plain(std::string text, error cause, int osErrno = 0);
  // The invocation's cancellation error ("interrupted").
  static error canceled();
  // A usage error of the command-line parser itself (an unknown flag or command, a missing
  // value, a wrong argument count): exit code 2, whatever its text says.
  static error usage(std::string text);
  static error usage(std::string text, error cause);
  // The user abandoned a form or prompt ("user aborted").
  static error aborted();

  explicit operator bool() const { return kind_ != Kind::None; }

  // The text a user sees: the record's message (or code when empty), the plain text, or
  // "interrupted".
  std::string text() const;
  // The wrapped error, absent when none.
  error unwrap() const;
  // This node as an Error record (outermost only), or nullptr.
  const Error* record() const { return record_.get(); }
  std::shared_ptr<const Error> recordPtr() const { return record_; }
  bool isCanceledNode() const { return kind_ == Kind::Canceled; }
  bool isUsageNode() const { return kind_ == Kind::Usage; }
  bool isAbortedNode() const { return kind_ == Kind::Aborted; }
  // errno of a plain error made from an operating-system failure; 0 otherwise.
  int sysErrno() const;

 private:
  enum class Kind { None, Record, Plain, Canceled, Usage, Aborted };
  struct PlainData;
  Kind kind_ = Kind::None;
  std::shared_ptr<const Error> record_;
  std::shared_ptr<const PlainData> plain_;
};

// The immutable error record.
struct Error {
  Category Cat = CatInternal;
  errs::Code Code = errs::Code::Internal;
  std::string Message;
  std::string Hint;
  int HTTPStatus = 0;
  std::string RequestID;
  error Cause;
  // Lines listed under the message, one per entry ("Email: bad format" of a gateway's field
  // errors). Their text comes from outside: shown escaped, never obeyed (output::ErrorText).
  std::vector<std::string> Items;

  // The record's heading: Message, or Code when Message is empty.
  std::string heading() const { return Message.empty() ? std::string(CodeName(Code)) : Message; }
  // The heading followed by one "\n  - item" line per item, unescaped.
  std::string text() const;
};

using ErrorPtr = std::shared_ptr<const Error>;

template <typename T>
using Result = std::expected<T, error>;

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<error> fail(error e) {
  return std::unexpected<error>(std::move(e));
}

// Constructors: a new record with empty hint, status 0, no request id and no cause.
ErrorPtr New(Category cat, Code code, std::string message);

template <typename... Args>
ErrorPtr UsageErrorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(CatUsage, Code::UsageError, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
ErrorPtr AuthErrorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(CatAuth, Code::AuthError, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
ErrorPtr NetworkErrorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(CatNetwork, Code::NetworkError, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
ErrorPtr ServerErrorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(CatServer, Code::ServerError, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
ErrorPtr ConfigErrorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(CatConfig, Code::ConfigError, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
ErrorPtr SecretErrorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(CatSecret, Code::SecretError, fmt::format(f, std::forward<Args>(args)...));
}

// A plain error whose text is formatted.
template <typename... Args>
error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return error::plain(fmt::format(f, std::forward<Args>(args)...));
}
// The command-line parser's usage error, formatted (see error::usage).
template <typename... Args>
error ParserErrorf(fmt::format_string<Args...> f, Args&&... args) {
  return error::usage(fmt::format(f, std::forward<Args>(args)...));
}

// Classifies a foreign error. Absent in, absent out; an error whose chain already holds a record
// yields that first record unchanged; otherwise a new record with `err` as its cause.
error Wrap(const error& err, Category cat, Code code, std::string message);

// Copies with one field replaced; nullptr in, nullptr out. The receiver is unchanged.
ErrorPtr WithHint(const ErrorPtr& e, std::string hint);
ErrorPtr WithHTTPStatus(const ErrorPtr& e, int status);
ErrorPtr WithRequestID(const ErrorPtr& e, std::string rid);

// The first Error record in the chain, or nullptr.
const Error* AsError(const error& err);
// Whether the chain holds the cancellation error.
bool IsCanceled(const error& err);
// Whether the chain holds the user-abort error.
bool IsUserAborted(const errs::error& err);

// Process exit code: 0 absent, 130 cancelled, the record's category, 2 for the parser's usage
// errors, 1 otherwise. Decided by the kind of error, never by the words of its text.
int ExitCodeFor(const error& err);

}  // namespace tamrix::errs

// Propagates the failure of an expression returning Result<...>; discards the value.
#define TRY(expr)                                                                                          \
  do {                                                                                                     \
    if (auto&& tamrix_try_r_ = (expr); !tamrix_try_r_) return ::tamrix::errs::fail(tamrix_try_r_.error()); \
  } while (0)

#define TAMRIX_CONCAT_INNER(a, b) a##b
#define TAMRIX_CONCAT(a, b) TAMRIX_CONCAT_INNER(a, b)

// Declares-or-assigns `lhs` from the value of a Result<...> expression, or propagates its failure.
// Usage: TRY_ASSIGN(auto cfg, loader.Load());
// `lhs` may be a declaration and `tmp` is a name made here, so neither can stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TRY_ASSIGN(lhs, expr) TRY_ASSIGN_IMPL(TAMRIX_CONCAT(tamrix_try_v_, __LINE__), lhs, expr)
#define TRY_ASSIGN_IMPL(tmp, lhs, expr)               \
  auto tmp = (expr);                                  \
  if (!tmp) return ::tamrix::errs::fail(tmp.error()); \
  lhs = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)
