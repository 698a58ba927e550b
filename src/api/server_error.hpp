// Turning gateway answers into results: 2xx bodies into records, anything else into an error
// record whose category, code and hint follow from the status and whose message carries the
// gateway's own explanation.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/redact.hpp"
#include "errs/errs.hpp"

namespace tamrix::api {

// The gateway's error body. Every key is optional; a missing, null or mistyped key leaves its
// field empty.
struct ServerError {
  int StatusCode = 0;   // the HTTP status (not part of the JSON)
  std::string Title;    // "title": heading of a validation list, last fallback text
  std::string Type;     // "type"
  std::string Detail;   // "detail": first fallback text
  int Status = 0;       // "status"
  std::string Message;  // "message": second fallback text
  std::string ErrMsg;   // "error": third fallback text
  std::map<std::string, std::vector<std::string>> Errors;  // "errors": per-field messages

  // Decodes `body`; anything that does not decode leaves the fields empty. Bytes that are not
  // valid UTF-8 (an answer in another encoding) are kept as the text \xNN.
  static ServerError Decode(int status, std::string_view body);

  // The explanation shown to the user: Heading() followed by one "\n  - key: message" line
  // per entry of FieldLines().
  std::string HumanMessage() const;
  // The first line of the explanation: the friendly text when a rule applies; otherwise the
  // title when there are validation messages; without them the first non-empty of detail,
  // message, error and title, or "(no body)".
  std::string Heading() const;
  // One "key: message" text per validation message (keys in byte order, messages in list
  // order); none when the friendly text applies. The gateway's text, unescaped.
  std::vector<std::string> FieldLines() const;
};

// The friendly replacement text for a known validation message, or "" (also for nullptr).
std::string friendlyServerErrorMessage(const ServerError* se);

// The error code for a non-success status: BAD_REQUEST, UNAUTHORIZED, FORBIDDEN, NOT_FOUND,
// CONFLICT, UNSUPPORTED_MEDIA_TYPE, UNPROCESSABLE_ENTITY, HTTP_ERROR (other < 500) or
// SERVER_ERROR (>= 500).
errs::Code errCodeForStatus(int status);

// Decodes a 2xx body into the operation's record; returns a plain error when it does not fit.
using JSONTarget = std::function<errs::error(std::string_view body)>;

// Decides on an answer. 2xx: decodes a non-empty body into `target` when one is given (failure:
// SERVER_ERROR "decode <method> <path> response: <why>") and succeeds otherwise. Any other status:
// an error record "<method> <path> -> <status>: <explanation>" with the category, code and hint
// of the status, the status and the request id. `path` carries no host or query.
errs::error readJSONOrServerError(std::string_view method, std::string_view path, int status,
                                  std::string_view body, std::string_view requestID,
                                  const JSONTarget& target = nullptr);

// The same with a record that has `errs::error UnmarshalJSON(std::string_view)`.
template <typename T>
errs::error readJSONOrServerError(std::string_view method, std::string_view path, int status,
                                  std::string_view body, std::string_view requestID, T* target) {
  return readJSONOrServerError(method, path, status, body, requestID,
                               [target](std::string_view b) { return target->UnmarshalJSON(b); });
}

// `e` with the given secrets taken out of a record's message and items by ScrubSecrets (every form a gateway
// may echo them in, the same as in a trace), so that a gateway echoing a request back never shows a
// password or token. The request line up to the message's first ": " is ours and stays as it is.
// Errors that are not records, and secrets shorter than kMinRedactedSecretLength, are left alone.
errs::error RedactSecrets(errs::error e, std::initializer_list<std::string_view> secrets);

// The hints for 401 and 403 answers.
inline constexpr std::string_view kUnauthorizedHint = "Re-run `tamrix admin auth login`.";
inline constexpr std::string_view kForbiddenHint =
    "Your account lacks the required privilege. Use a sys-admin account that holds "
    "ManageVerificationDocuments.";

}  // namespace tamrix::api
