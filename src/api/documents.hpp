// Records and the multipart form of the verification document upload.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http.hpp"
#include "errs/errs.hpp"
#include "util/timeutil.hpp"

namespace tamrix::api {

// The document to create.
// The largest attachment sent unless the configuration says otherwise.
inline constexpr std::size_t kDefaultMaxFileSize = std::size_t{50} << 20;

struct CreateVerificationDocumentRequest {
  std::string DocumentNumber;
  std::string TaxID;
  std::string DocumentType;  // one of KnownDocumentTypes()
  std::optional<util::Time> ValidUntil;
  std::string FilePath;                           // file to attach; empty for none
  std::size_t MaxFileSize = kDefaultMaxFileSize;  // larger attachments are refused before sending
};

// The created document as the gateway describes it.
struct VerificationDocumentDto {
  std::string VerificationDocumentID;
  std::string DocumentNumber;
  std::string TaxID;
  std::string DocumentType;
  std::optional<util::Time> ValidUntil;  // empty when absent or null
  std::string Status;
  std::string Location;  // the answer's "Location" header; never part of the JSON

  // Decodes the answer body ("validUntil" must be RFC 3339 text or null). Errors are plain.
  errs::error UnmarshalJSON(std::string_view body);
  // verificationDocumentId, documentNumber, taxId, documentType, validUntil (only when set),
  // status, in that order.
  nlohmann::ordered_json ToJSON() const;
};

// Checks the attachment as buildDocumentForm will open it (a regular file of at most `limit`
// bytes), so a command can refuse it before anything else happens; the same usage errors.
errs::Result<void> CheckAttachment(const std::string& path, std::size_t limit);

// The file name an attachment is sent under: the last element of its path.
std::string AttachmentName(const std::string& path);
// The media type an attachment is sent with, by the extension of its file name.
std::string AttachmentMediaType(std::string_view name);

// Backslash -> two backslashes, double quote -> backslash + double quote (one pass).
std::string escapeQuotes(std::string_view s);

// The media type registered for a file-name extension (".pdf"), compared ignoring case: the
// system table /etc/mime.types (read once) first, then a built-in table for .pdf, .png, .jpg and
// .jpeg; "application/octet-stream" when neither knows it or the extension is empty.
std::string MediaTypeByExtension(std::string_view ext);

// A multipart/form-data body written into memory.
class MultipartWriter {
 public:
  explicit MultipartWriter(std::string boundary) : boundary_(std::move(boundary)) {}
  // A text field: one part with only a Content-Disposition header.
  void WriteField(std::string_view name, std::string_view value);
  // Starts a part with these headers (written in the given order); the content follows.
  void CreatePart(const HeaderList& headers);
  // Appends content to the current part.
  void Write(std::string_view data) { buf_.append(data); }
  // Appends the rest of the open file `fd` (named `path` in errors) to the current part; more
  // than `limit` bytes is an error (errno EFBIG).
  errs::Result<void> WriteFile(int fd, const std::string& path, std::size_t limit = SIZE_MAX);
  // Writes the closing boundary and returns the whole body.
  std::string Close();
  // "multipart/form-data; boundary=<boundary>".
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

 private:
  std::string boundary_;
  std::string buf_;
  bool first_ = true;
};

// Builds the document form with the given boundary: DocumentNumber, TaxId, DocumentType,
// ValidUntil (UTC, whole seconds) when given, File when given. An attachment that cannot be
// opened, is not a regular file or is larger than MaxFileSize is USAGE_ERROR "--file: %v" (the
// message of AttachmentProblem); one that cannot be read is a plain error. The attachment's
// file name goes into the part header with quotes escaped and control characters percent-encoded.
errs::Result<Body> buildDocumentForm(const CreateVerificationDocumentRequest& req,
                                     const std::string& boundary);

}  // namespace tamrix::api
