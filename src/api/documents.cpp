/*
 * Builds the multipart/form-data body for the verification document upload and decodes the
 * gateway's answer. CreateVerificationDocument checks the request and the token, then gives
 * doRequest a builder that runs buildDocumentForm with a fresh random boundary for each attempt.
 * buildDocumentForm writes the text fields through MultipartWriter, opens the attachment through
 * openAttachment (the same check CheckAttachment makes) and streams it in with WriteFile. The
 * answer is decoded by VerificationDocumentDto::UnmarshalJSON, and the Location header is added
 * afterwards. Media types come from a table built once from /etc/mime.types on top of a few
 * built-in entries.
 */
#include "api/documents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <fstream>
#include <map>
#include <sstream>

#include "api/checks.hpp"
#include "api/client.hpp"
#include "api/identity.hpp"
#include "api/json_decode.hpp"
#include "util/fs.hpp"
#include "util/random.hpp"
#include "util/strings.hpp"

namespace tamrix::api {

namespace {

// Extension (lower case, dot included) -> media type.
std::map<std::string, std::string> loadMimeTypes() {
  // The built-in entries go in first, so lines of /etc/mime.types for the same extension replace
  // them; if the file cannot be opened, getline fails at once and only these four remain.
  std::map<std::string, std::string> table = {
      {".pdf", "application/pdf"}, {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}};
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    // Everything from a '#' on is a comment.
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    // The first word is the type and each later word an extension: "image/jpeg jpeg jpg" adds
    // ".jpeg" and ".jpg"; a line holding only a type adds nothing, and a later line for the same
    // extension wins.
    if (!(words >> type)) continue;
    while (words >> ext) table["." + util::ToLower(ext)] = type;
  }
  return table;
}

// Opens the attachment; a failure is the usage error that stops the upload before anything is sent.
errs::Result<util::InputFile> openAttachment(const std::string& path, std::size_t limit) {
  auto file = util::OpenInputFile(path, limit);
  if (file) return file;
  // AttachmentProblem turns the open failure into a message and an optional hint, and the hint is
  // attached only when it is non-empty.
  const FieldProblem p = AttachmentProblem(file.error());
  auto err = errs::UsageErrorf("--file: {}", p.message);
  return errs::fail(p.hint.empty() ? err : errs::WithHint(err, p.hint));
}

// The file name as a multipart parameter value: quotes and backslashes escaped, and control
// characters (a CR or LF would end the part header and start another) percent-encoded.
std::string fileNameParameter(std::string_view name) {
  std::string out;
  // Quotes are escaped first and the control bytes encoded afterwards; escaping adds only
  // backslashes, which the second pass leaves alone. So `a"b\nc.pdf` (with a real line feed)
  // becomes `a\"b%0Ac.pdf`, and bytes from 0x80 up, as in UTF-8 names, pass through unchanged.
  for (unsigned char c : escapeQuotes(name)) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

errs::Result<void> CheckAttachment(const std::string& path, std::size_t limit) {
  // Opens the file exactly as buildDocumentForm does and discards it, so the same usage errors
  // come out before any upload starts.
  TRY(openAttachment(path, limit));
  return {};
}

std::string AttachmentName(const std::string& path) {
  return util::Basename(path);
}

std::string AttachmentMediaType(std::string_view name) {
  // Only the last dot counts: "scan.tar.PDF" looks up ".PDF", which the table lower-cases to
  // ".pdf"; a name without a dot looks up nothing and gets application/octet-stream.
  const auto dot = name.rfind('.');
  return MediaTypeByExtension(dot == std::string_view::npos ? std::string_view() : name.substr(dot));
}

std::string escapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string MediaTypeByExtension(std::string_view ext) {
  // Built on the first call (function-local static, thread-safe), so later edits to
  // /etc/mime.types go unseen for the life of the process.
  static const std::map<std::string, std::string> table = loadMimeTypes();
  if (ext.empty()) return "application/octet-stream";
  auto it = table.find(util::ToLower(ext));
  return it == table.end() ? "application/octet-stream" : it->second;
}

void MultipartWriter::CreatePart(const HeaderList& headers) {
  // The first delimiter starts the body, and every later one is preceded by the CRLF that ends the
  // previous part's content. Two fields give "--B\r\nheaders\r\n\r\nv1\r\n--B\r\n...". Header
  // values go in as given, so callers keep line breaks out of them, as fileNameParameter does.
  buf_ += first_ ? "--" : "\r\n--";
  first_ = false;
  buf_ += boundary_ + "\r\n";
  for (const auto& [k, v] : headers) {
    buf_ += k;
    buf_ += ": ";
    buf_ += v;
    buf_ += "\r\n";
  }
  buf_ += "\r\n";
}

void MultipartWriter::WriteField(std::string_view name, std::string_view value) {
  CreatePart({{"Content-Disposition", "form-data; name=\"" + escapeQuotes(name) + "\""}});
  Write(value);
}

errs::Result<void> MultipartWriter::WriteFile(int fd, const std::string& path, std::size_t limit) {
  // Read straight into the form: the buffer grows once (sized from the file's status), so the
  // form costs the file's size in memory, not twice that.
  // The room for one more chunk keeps the read that finds the end from growing the buffer.
  constexpr std::size_t kChunk = 1 << 16;
  struct stat st {};
  // The buffer is reserved only when fstat works and reports a size; pipes and files that report
  // zero grow the buffer as they are read.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const auto size = std::min(static_cast<std::size_t>(st.st_size), limit);
    buf_.reserve(buf_.size() + size + kChunk + boundary_.size() + 16);
  }
  const std::size_t start = buf_.size();
  for (;;) {
    const std::size_t used = buf_.size();
    // The limit is checked before each read, so a file of exactly `limit` bytes passes (the next
    // read returns 0). With reads of 64 KiB, up to one chunk past the limit may be read before the
    // check fails. The part's content is then cut back to where it began.
    if (used - start > limit) {
      buf_.resize(start);
      return errs::fail(errs::error::plain(
          fmt::format("{} grew larger than {}", path, util::FormatSize(limit)), {}, EFBIG));
    }
    // The buffer is first grown by a whole chunk for read to fill, then shrunk to what arrived; a
    // failed read (n < 0) shrinks it back to `used`.
    buf_.resize(used + kChunk);
    ssize_t n = ::read(fd, buf_.data() + used, kChunk);
    buf_.resize(used + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n == 0) return {};
    if (n < 0) {
      // An interrupted read is retried, and the loop checks the limit again before reading.
      if (errno == EINTR) continue;
      return errs::fail(util::OsError("read", path, errno));
    }
  }
}

std::string MultipartWriter::Close() {
  buf_ += "\r\n--" + boundary_ + "--\r\n";
  // The buffer is moved out, so nothing more should be written with this writer.
  return std::move(buf_);
}

errs::Result<Body> buildDocumentForm(const CreateVerificationDocumentRequest& req,
                                     const std::string& boundary) {
  MultipartWriter w(boundary);
  // Fields go out in the order the header documents; empty strings are still sent as parts.
  w.WriteField("DocumentNumber", req.DocumentNumber);
  w.WriteField("TaxId", req.TaxID);
  w.WriteField("DocumentType", req.DocumentType);
  if (req.ValidUntil) w.WriteField("ValidUntil", util::FormatRFC3339(req.ValidUntil->UTC()));
  if (!req.FilePath.empty()) {
    // The file is opened here for every form built, so each attempt reads it afresh; an open
    // failure is the "--file:" usage error.
    TRY_ASSIGN(const util::InputFile file, openAttachment(req.FilePath, req.MaxFileSize));
    const std::string name = AttachmentName(req.FilePath);
    w.CreatePart(
        {{"Content-Disposition", R"(form-data; name="File"; filename=")" + fileNameParameter(name) + "\""},
         {"Content-Type", AttachmentMediaType(name)}});
    TRY(w.WriteFile(file.fd.fd, req.FilePath, req.MaxFileSize));
  }
  // ContentType uses only the boundary, which Close leaves in place.
  std::string contentType = w.ContentType();
  return Body{w.Close(), std::move(contentType)};
}

errs::error VerificationDocumentDto::UnmarshalJSON(std::string_view body) {
  // Keys are matched ignoring case; keys not named here are accepted and left unread.
  return detail::DecodeObject(body, "VerificationDocumentDto",
                              [this](const detail::RawMember& m) -> errs::error {
                                if (util::EqualFold(m.key, "verificationDocumentId"))
                                  return detail::DecodeString(m, VerificationDocumentID);
                                if (util::EqualFold(m.key, "documentNumber"))
                                  return detail::DecodeString(m, DocumentNumber);
                                if (util::EqualFold(m.key, "taxId")) return detail::DecodeString(m, TaxID);
                                if (util::EqualFold(m.key, "documentType"))
                                  return detail::DecodeString(m, DocumentType);
                                if (util::EqualFold(m.key, "status")) return detail::DecodeString(m, Status);
                                if (util::EqualFold(m.key, "validUntil")) {
                                  std::string text;
                                  // A JSON null is checked before the string decode and leaves
                                  // ValidUntil as it was, which is empty on a fresh record.
                                  if (detail::JSONKind(m.raw) == "null") return {};
                                  if (errs::error e = detail::DecodeString(m, text)) return e;
                                  auto t = util::ParseRFC3339(text);
                                  if (!t) return errs::Errorf("validUntil: {}", t.error().text());
                                  ValidUntil = *t;
                                }
                                return {};
                              });
}

nlohmann::ordered_json VerificationDocumentDto::ToJSON() const {
  nlohmann::ordered_json j{{"verificationDocumentId", VerificationDocumentID},
                           {"documentNumber", DocumentNumber},
                           {"taxId", TaxID},
                           {"documentType", DocumentType}};
  // Fractional seconds are kept here, unlike the form, which sends whole seconds.
  if (ValidUntil) j["validUntil"] = util::FormatRFC3339Nano(*ValidUntil);
  j["status"] = Status;
  return j;
}

errs::Result<VerificationDocumentDto> Client::CreateVerificationDocument(
    std::stop_token stop, std::string_view bearerToken, const CreateVerificationDocumentRequest& req,
    CallRecord* record) const {
  // The checks run in this order and all of them come before anything is sent: document number,
  // tax id, document type, then the token.
  if (req.DocumentNumber.empty()) {
    return errs::fail(errs::UsageErrorf("CreateVerificationDocument: DocumentNumber is required"));
  }
  if (req.TaxID.empty())
    return errs::fail(errs::UsageErrorf("CreateVerificationDocument: TaxID is required"));
  if (!IsValidDocumentType(req.DocumentType)) {
    return errs::fail(errs::UsageErrorf("CreateVerificationDocument: DocumentType must be one of {}",
                                        util::ListV(KnownDocumentTypes())));
  }
  if (bearerToken.empty()) {
    return errs::fail(errs::AuthErrorf(
        "CreateVerificationDocument: bearer token required; run `tamrix admin auth login` first"));
  }
  TRY_ASSIGN(std::string url, joinURL(kDocumentsPath));
  // A new form (new boundary, file read again) for every attempt.
  BodyBuilder form = [&req] { return buildDocumentForm(req, util::RandomHex(60)); };
  TRY_ASSIGN(DoResult res,
             doRequest(stop, "POST", url, form, bearerToken,
                       {.repeat = Repeat::OneWay,
                        .mayHaveHappened =
                            "the document may have been created; check before running the command again",
                        .record = record}));
  VerificationDocumentDto out;
  if (errs::error e = readAnswer("POST", kDocumentsPath, res, &out)) {
    // The bearer token is stripped from the error text before it is returned.
    return errs::fail(RedactSecrets(e, {bearerToken}));
  }
  // Without its id the record is of no use, yet the document may well exist.
  if (out.VerificationDocumentID.empty()) {
    return errs::fail(
        errs::WithHint(errs::ServerErrorf("POST {}: the gateway answered {} without a document id (rid={})",
                                          kDocumentsPath, res.response.status, res.requestID),
                       std::string(kCheckFirstHint)));
  }
  // Location is taken from the response header, never from the JSON body.
  out.Location = res.response.Header("Location");
  return out;
}

}  // namespace tamrix::api
