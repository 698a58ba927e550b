// The verification document upload: input checks in order, the multipart form byte for byte,
// media types, attachment failures, and answer handling.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api/client.hpp"
#include "fake_http.hpp"
#include "util/fs.hpp"

namespace tamrix::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttp;
using testing::FindHeader;

// A temporary directory removed at the end of the test.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp rewrites the XXXXXX suffix in place, so the template has to be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/tamrix-api-docs-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload of remove_all reports failure through ec instead of throwing, which
    // a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // Returns the full path of the new file. Binary mode writes NUL, CR LF and high bytes unchanged,
  // and the temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the path is returned.
  std::string write(const std::string& name, const std::string& content) const {
    std::string p = path + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

Client clientWith(std::shared_ptr<HttpClient> http, int retries = 0) {
  auto c = NewClient("https://gw.example", 5s, retries, false, std::move(http), nullptr);
  EXPECT_TRUE(c);
  return *c;
}

// The expiry is absent and the file path empty, so buildDocumentForm emits only the three text
// parts checked in ThreeTextPartsWhenNothingOptionalIsGiven.
CreateVerificationDocumentRequest validRequest() {
  return {"DOC-1", "TAX-1", "IdCard", std::nullopt, ""};
}

// The cases pin the order of the checks: document number, then tax id, then type, then token. "tax
// id missing" also carries the bad type "nope", yet it reports TaxID. "no token" names a file that
// does not exist, yet it fails on auth, so the token is checked before the file is opened.
// "idcard" is refused, so the type match is case-sensitive.
TEST(CreateVerificationDocument, ChecksInputInOrderBeforeSending) {
  struct Case {
    std::string name;
    CreateVerificationDocumentRequest req;
    std::string token;
    errs::Category cat;
    std::string message;
  } cases[] = {
      {"everything missing",
       {"", "", "", std::nullopt, ""},
       "",
       errs::CatUsage,
       "CreateVerificationDocument: DocumentNumber is required"},
      {"tax id missing",
       {"D", "", "nope", std::nullopt, ""},
       "",
       errs::CatUsage,
       "CreateVerificationDocument: TaxID is required"},
      {"type unknown and no token",
       {"D", "T", "idcard", std::nullopt, ""},
       "",
       errs::CatUsage,
       "CreateVerificationDocument: DocumentType must be one of [BusinessRegistration TinCertificate IdCard "
       "BankStatement]"},
      {"no token",
       {"D", "T", "IdCard", std::nullopt, "/does/not/exist"},
       "",
       errs::CatAuth,
       "CreateVerificationDocument: bearer token required; run `tamrix admin auth login` first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A 201 is queued so that any request that did go out would succeed; the empty request list is
    // what proves the client stopped before sending.
    auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(201)});
    auto r = clientWith(http).CreateVerificationDocument({}, c.token, c.req);
    ASSERT_FALSE(r) << c.name;
    // record() can be null, so the ASSERT_NE stops the test before the dereferences below.
    const errs::Error* rec = r.error().record();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Cat, c.cat) << c.name;
    // The code name follows the category: CatAuth gives AUTH_ERROR, every other case here gives
    // USAGE_ERROR.
    EXPECT_EQ(errs::CodeName(rec->Code), c.cat == errs::CatAuth ? "AUTH_ERROR" : "USAGE_ERROR") << c.name;
    EXPECT_EQ(rec->Message, c.message) << c.name;
    EXPECT_TRUE(http->requests.empty()) << c.name;
  }
}

// A fixed boundary makes the body comparable byte for byte. The form field is spelled TaxId, and
// the closing delimiter adds "--" before the final CRLF.
TEST(DocumentForm, ThreeTextPartsWhenNothingOptionalIsGiven) {
  auto body = buildDocumentForm(validRequest(), "BOUNDARY");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->contentType, "multipart/form-data; boundary=BOUNDARY");
  EXPECT_EQ(body->data,
            "--BOUNDARY\r\n"
            "Content-Disposition: form-data; name=\"DocumentNumber\"\r\n\r\n"
            "DOC-1\r\n"
            "--BOUNDARY\r\n"
            "Content-Disposition: form-data; name=\"TaxId\"\r\n\r\n"
            "TAX-1\r\n"
            "--BOUNDARY\r\n"
            "Content-Disposition: form-data; name=\"DocumentType\"\r\n\r\n"
            "IdCard\r\n"
            "--BOUNDARY--\r\n");
}

TEST(DocumentForm, ValidUntilInUTCAndTheFileLast) {
  TempDir dir;
  // The name holds quotes and a backslash. The 18-byte content holds a NUL, CR LF, the text
  // "--BOUNDARY" and a 0xff byte. The length is passed explicitly because the NUL would otherwise
  // end the string after 4 characters.
  std::string path = dir.write("scan \"final\" v1\\2.PDF", std::string("%PDF\0\r\n--BOUNDARY\xff", 18));
  CreateVerificationDocumentRequest req = validRequest();
  // 23:59:59.987 at +02:00 becomes 21:59:59Z in the form: the offset is removed and the fraction
  // dropped, not rounded up to 22:00:00.
  req.ValidUntil = util::ParseRFC3339("2031-06-30T23:59:59.987+02:00").value();
  req.FilePath = path;
  auto body = buildDocumentForm(req, "B");
  ASSERT_TRUE(body) << body.error().text();
  // The file part comes after ValidUntil. Its filename has each quote and backslash escaped, the
  // upper-case .PDF still yields application/pdf, and the raw bytes are followed by CRLF before
  // the closing delimiter.
  EXPECT_EQ(
      body->data,
      "--B\r\nContent-Disposition: form-data; name=\"DocumentNumber\"\r\n\r\nDOC-1\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"TaxId\"\r\n\r\nTAX-1\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"DocumentType\"\r\n\r\nIdCard\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"ValidUntil\"\r\n\r\n2031-06-30T21:59:59Z\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"File\"; filename=\"scan \\\"final\\\" v1\\\\2.PDF\"\r\n"
      "Content-Type: application/pdf\r\n\r\n" +
          std::string("%PDF\0\r\n--BOUNDARY\xff", 18) + "\r\n--B--\r\n");
}

TEST(DocumentForm, AttachmentFailures) {
  TempDir dir;
  CreateVerificationDocumentRequest req = validRequest();
  req.FilePath = dir.path + "/missing.pdf";
  auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(201)});
  // Even with 2 retries a missing file gives USAGE_ERROR, an open error in lower-case system
  // wording, and no request at all.
  auto r = clientWith(http, 2).CreateVerificationDocument({}, "tok", req);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().record(), nullptr);
  EXPECT_EQ(errs::CodeName(r.error().record()->Code), "USAGE_ERROR");
  EXPECT_EQ(r.error().text(), "--file: open " + req.FilePath + ": no such file or directory");
  EXPECT_TRUE(http->requests.empty());

  // Anything but a regular file, and a file over the limit, is refused unread and unsent; a FIFO
  // without a writer must not block the open.
  const std::string fifo = dir.path + "/scan.pdf";
  // The FIFO ends in .pdf, so only its file type, not its extension, can cause the refusal.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // 1025 bytes is one byte over the 1024-byte limit used in the last case below.
  const std::string big = dir.write("big.pdf", std::string(1025, 'x'));
  const struct {
    std::string path;
    std::size_t limit;
    std::string message;
  } refused[] = {
      {dir.path, kDefaultMaxFileSize, "--file: " + dir.path + " is not a regular file but a directory"},
      {fifo, kDefaultMaxFileSize, "--file: " + fifo + " is not a regular file but a FIFO"},
      {"/dev/zero", kDefaultMaxFileSize, "--file: /dev/zero is not a regular file but a character device"},
      {big, 1024, "--file: " + big + " is larger than 1 KiB (1025 bytes)"},
  };
  // The same http is reused for every case, so its still-empty request list shows that none of the
  // refusals was sent. A 1024-byte limit is reported as "1 KiB" together with the exact size.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    req.FilePath = c.path;
    req.MaxFileSize = c.limit;
    r = clientWith(http, 2).CreateVerificationDocument({}, "tok", req);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(errs::CodeName(r.error().record()->Code), "USAGE_ERROR") << c.path;
    EXPECT_EQ(r.error().text(), c.message);
    EXPECT_TRUE(http->requests.empty());
  }
  // Restores the default limit so the permission case below fails only on access.
  req.MaxFileSize = kDefaultMaxFileSize;

  // Root bypasses file mode bits, so the permission case can only be observed for other users.
  if (::geteuid() != 0) {  // root reads anything
    // The file is regular and 1 byte, so it passes the type and size checks; mode 0 makes it fail
    // only at open.
    std::string locked = dir.write("locked.png", "x");
    ::chmod(locked.c_str(), 0);
    req.FilePath = locked;
    r = clientWith(http).CreateVerificationDocument({}, "tok", req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "--file: open " + locked + ": permission denied");
  }
}

// Extensions include the leading dot and are matched ignoring case. An empty extension, a lone dot
// and an unknown extension all fall back to application/octet-stream.
TEST(MediaType, ByExtensionIgnoringCase) {
  struct Case {
    std::string ext, type;
  } cases[] = {
      {".pdf", "application/pdf"},
      {".PDF", "application/pdf"},
      {".png", "image/png"},
      {".Png", "image/png"},
      {".jpg", "image/jpeg"},
      {".JPEG", "image/jpeg"},
      {"", "application/octet-stream"},
      {".", "application/octet-stream"},
      {".no-such-extension", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaTypeByExtension(c.ext), c.type) << c.ext;
  // Runs only when the system table is readable; .TXT resolving to text/plain shows that lookup
  // reaches that table and ignores case there too.
  if (::access("/etc/mime.types", R_OK) == 0) {
    EXPECT_EQ(MediaTypeByExtension(".TXT"), "text/plain");  // from the system table
  }

  TempDir dir;
  // README has no extension, so it gets octet-stream. a.tar.PNG is typed by its last extension
  // only. .hidden is a name with no extension, not the extension "hidden". filename carries the
  // base name, not the whole temporary path.
  for (const auto& [name, type] :
       std::vector<std::pair<std::string, std::string>>{{"README", "application/octet-stream"},
                                                        {"a.tar.PNG", "image/png"},
                                                        {".hidden", "application/octet-stream"}}) {
    CreateVerificationDocumentRequest req = validRequest();
    req.FilePath = dir.write(name, "x");
    auto body = buildDocumentForm(req, "B");
    ASSERT_TRUE(body);
    EXPECT_NE(body->data.find("filename=\"" + name + "\"\r\nContent-Type: " + type + "\r\n"),
              std::string::npos)
        << name;
  }
}

// Each backslash and each quote gets exactly one backslash in front in a single pass, so the
// 2-character \" becomes the 4-character \\\"; an empty string stays empty.
TEST(EscapeQuotes, EscapesBackslashesAndQuotesOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain.pdf", "plain.pdf"}, {"a\"b", "a\\\"b"}, {"a\\b", "a\\\\b"}, {"\\\"", "\\\\\\\""}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeQuotes(c.in), c.out) << c.in;
}

TEST(CreateVerificationDocument, DecodesTheCreatedDocumentAndKeepsLocation) {
  const std::string answer =
      R"({"verificationDocumentId":"id-7","documentNumber":"DOC-1","taxId":"TAX-1","documentType":"IdCard",)"
      R"("validUntil":"2031-06-30T23:59:59+02:00","status":"Active"})";
  // The header is given in lower case as "location", and the client still fills Location from it.
  auto http = std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(
      201, answer, {{"location", "/api/v1/identity/protected/verification-documents/id-7"}})});
  auto r = clientWith(http).CreateVerificationDocument({}, "tok", validRequest());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->VerificationDocumentID, "id-7");
  EXPECT_EQ(r->Status, "Active");
  EXPECT_EQ(r->Location, "/api/v1/identity/protected/verification-documents/id-7");
  // ToJSON keeps the field order of the answer and the +02:00 offset as received, unlike the form,
  // which sends UTC.
  EXPECT_EQ(
      r->ToJSON().dump(),
      R"({"verificationDocumentId":"id-7","documentNumber":"DOC-1","taxId":"TAX-1","documentType":"IdCard",)"
      R"("validUntil":"2031-06-30T23:59:59+02:00","status":"Active"})");
  // at(0) throws instead of reading past the end if nothing was sent. The boundary is random, so
  // only the Content-Type prefix is checked.
  const HttpRequest& req = http->requests.at(0);
  EXPECT_EQ(req.url, "https://gw.example/api/v1/identity/protected/verification-documents");
  EXPECT_EQ(*FindHeader(req, "Authorization"), "Bearer tok");
  EXPECT_TRUE(FindHeader(req, "Content-Type")->starts_with("multipart/form-data; boundary="));
}

// A 2xx answer that names no document is no record of one, yet the document may exist.
TEST(CreateVerificationDocument, AnAnswerWithoutAnIdIsAServerError) {
  // An empty body, an empty object and an object without an id all count as a SERVER_ERROR.
  // Exactly one request is sent despite 3 retries, because the POST may already have created the
  // document, as the hint says.
  for (const char* body : {"", "{}", R"({"status":"Active"})"}) {
    SCOPED_TRACE(body);
    auto http =
        std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(201, body, {{"Location", "/docs/9"}})});
    auto r = clientWith(http, 3).CreateVerificationDocument({}, "tok", validRequest());
    ASSERT_FALSE(r);
    EXPECT_EQ(http->requests.size(), 1u);
    const errs::Error* rec = r.error().record();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(errs::CodeName(rec->Code), "SERVER_ERROR");
    EXPECT_TRUE(
        rec->Message.starts_with("POST /api/v1/identity/protected/verification-documents: the gateway "
                                 "answered 201 without a document id"))
        << rec->Message;
    EXPECT_EQ(rec->Hint,
              "the operation has most likely taken effect: check its result before running it again");
  }
}

TEST(CreateVerificationDocument, SuccessWithoutExpiry) {
  auto nullExpiry = std::make_shared<FakeHttp>(std::vector{
      FakeHttp::Status(201, R"({"verificationDocumentId":"9","validUntil":null,"status":"Active"})")});
  // A null validUntil decodes as absent and is left out of ToJSON. With no Location header,
  // Location is the empty string.
  auto r = clientWith(nullExpiry).CreateVerificationDocument({}, "tok", validRequest());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ValidUntil.has_value());
  EXPECT_FALSE(r->ToJSON().contains("validUntil"));
  EXPECT_EQ(r->Location, "");
}

TEST(CreateVerificationDocument, AnswerFailures) {
  const std::string path = "/api/v1/identity/protected/verification-documents";
  struct Case {
    FakeHttp::Outcome answer;
    std::string code, message, hint;
  } cases[] = {
      {FakeHttp::Status(401, R"({"title":"Unauthorized"})"), "UNAUTHORIZED",
       "POST " + path + " -> 401: Unauthorized", "Re-run `tamrix admin auth login`."},
      {FakeHttp::Status(403), "FORBIDDEN", "POST " + path + " -> 403: (no body)",
       "Your account lacks the required privilege. Use a sys-admin account that holds "
       "ManageVerificationDocuments."},
      {FakeHttp::Status(415), "UNSUPPORTED_MEDIA_TYPE", "POST " + path + " -> 415: (no body)", ""},
      {FakeHttp::Status(
           409,
           R"({"title":"Conflict","detail":"A verification document with this number already exists."})"),
       "CONFLICT", "POST " + path + " -> 409: A verification document with this number already exists.", ""},
      {FakeHttp::Status(201, R"({"validUntil":"next week"})"), "SERVER_ERROR", "", ""},
      {FakeHttp::Status(201, R"({"validUntil":17})"), "SERVER_ERROR",
       "decode POST " + path + " response: cannot decode number into field validUntil of type string", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto http = std::make_shared<FakeHttp>(std::vector{c.answer});
    auto r = clientWith(http).CreateVerificationDocument({}, "tok", validRequest());
    ASSERT_FALSE(r) << c.code;
    const errs::Error* rec = r.error().record();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(errs::CodeName(rec->Code), c.code);
    // An empty expected message means only the prefix is fixed; for the unparsable date, the
    // parser's own wording after "validUntil: " is not pinned.
    if (!c.message.empty())
      EXPECT_EQ(rec->Message, c.message);
    else
      EXPECT_TRUE(rec->Message.starts_with("decode POST " + path + " response: validUntil: "))
          << rec->Message;
    EXPECT_EQ(rec->Hint, c.hint);
  }
}

TEST(CreateVerificationDocument, EveryAttemptBuildsANewFormWithTheWholeFile) {
  TempDir dir;
  const std::string content(300000, 'z');
  CreateVerificationDocumentRequest req = validRequest();
  req.FilePath = dir.write("big.jpg", content);
  auto http =
      std::make_shared<FakeHttp>(std::vector{FakeHttp::Status(503), FakeHttp::Status(503),
                                             FakeHttp::Status(201, R"({"verificationDocumentId":"9"})")});
  auto r = clientWith(http, 2).CreateVerificationDocument({}, "tok", req);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(http->requests.size(), 3u);
  std::set<std::string> boundaries;
  for (const auto& sent : http->requests) {
    std::string ct = *FindHeader(sent, "Content-Type");
    // "boundary=" is 9 characters long; the rest of the header is a 60-character lower-case hex
    // boundary.
    std::string boundary = ct.substr(ct.find("boundary=") + 9);
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
    boundaries.insert(boundary);
    // Each attempt carries the whole 300000-byte file, so an earlier attempt does not consume the
    // content.
    EXPECT_NE(sent.body.find(content), std::string::npos);
    EXPECT_TRUE(sent.body.ends_with("\r\n--" + boundary + "--\r\n"));
  }
  // Three distinct boundaries show that every attempt builds its form with a fresh boundary.
  EXPECT_EQ(boundaries.size(), 3u);
}

}  // namespace
}  // namespace tamrix::api
