/*
 * Answers the four gateway operations from in-memory state and keeps the listings the control API
 * reads. Handle picks a handler by path, then by method. Login issues access tokens that authorize
 * checks when a document is created. A partner signup must name the number of a document created
 * earlier, and it queues a one-use e-mail token that verify consumes. Each handler that touches
 * shared state takes mu_ itself, after any parsing that needs no state, so Handle holds no lock;
 * Record and the listing methods take the same lock, and the listings return copies.
 */
#include "gateway.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "multipart.hpp"
#include "util/random.hpp"
#include "util/strings.hpp"

namespace tamrix::sim {

namespace {

using ojson = nlohmann::ordered_json;
using FieldErrors = std::map<std::string, std::vector<std::string>>;

// Accepted DocumentType values, matched exactly with letter case, so "idcard" is refused.
constexpr std::array<std::string_view, 4> kDocumentTypes{"BusinessRegistration", "TinCertificate", "IdCard",
                                                         "BankStatement"};
// Required signup keys, in the order a partner's fields are stored and listed; the string_views
// kept in Partner::fields point at these literals, which live for the whole program.
constexpr std::array<std::string_view, 14> kPartnerFields{
    "CompanyName", "Email", "TaxId",   "CountryCode", "Jurisdiction", "UserName",   "Password",
    "UserEmail",   "Name",  "Surname", "PhoneNumber", "Address",      "WebsiteUrl", "DocumentNumber"};
// Lifetime of an e-mail verification token, counted from signup; the access-token TTL in the
// options does not affect it.
constexpr auto kVerifyTokenTTL = std::chrono::hours(24);
constexpr std::string_view kValidationTitle = "One or more validation errors occurred.";

// Compact output; the replace handler writes invalid UTF-8 from request-derived strings as U+FFFD
// instead of letting dump throw.
std::string Dump(const ojson& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

HttpResponse JSONAnswer(int status, const ojson& body) {
  return HttpResponse{status, {}, "application/json; charset=utf-8", Dump(body)};
}

HttpResponse Problem(int status, std::string_view title, std::string_view detail) {
  return JSONAnswer(status, ojson{{"title", title}, {"detail", detail}});
}

// The "errors" object maps each field name to its messages, with keys in std::map order.
HttpResponse ValidationProblem(int status, std::string_view title, const FieldErrors& errors) {
  return JSONAnswer(status, ojson{{"title", title}, {"errors", errors}});
}

std::string RequiredMessage(std::string_view field) {
  return "The " + std::string(field) + " field is required.";
}

bool Blank(std::string_view s) {
  return util::TrimSpace(s).empty();
}

// The string member of `obj` named `key`, matched exactly or else ignoring letter case; empty
// when absent or not a string.
std::string MemberText(const nlohmann::json& obj, std::string_view key) {
  // An exact key match ends the search at once, even when its value is not a string, so
  // {"Username":5,"username":"x"} reads as empty; otherwise the first case-folded match in the
  // object's iteration order is used.
  const nlohmann::json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) {
      found = &it.value();
      break;
    }
    if (!found && util::EqualFold(it.key(), key)) found = &it.value();
  }
  return found && found->is_string() ? found->get<std::string>() : std::string();
}

// Parses a JSON object body; on failure returns the 400 answer in `bad`.
std::optional<nlohmann::json> ParseObject(const HttpRequest& req, std::string_view title, HttpResponse& bad) {
  // With exceptions off, malformed text yields a discarded value instead of throwing; arrays,
  // numbers and null are refused like bad syntax, all under the field "$".
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    bad = ValidationProblem(400, title, FieldErrors{{"$", {"The request body must be a JSON object."}}});
    return std::nullopt;
  }
  return j;
}

// A token like the gateway's e-mail tokens: base64 of random bytes, so it holds characters that
// must be escaped in a URL. Drawn until "+", "/" and "=" all appear, so every token exercises
// the client's escaping.
std::string NewVerificationToken() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (;;) {
    unsigned char raw[32];
    // A failed draw is retried with no bound.
    if (!util::CryptoRandom(raw, sizeof raw)) continue;
    std::string out;
    // Each three bytes become four 6-bit indexes, high bits first; i stops after 27, so bytes 0 to
    // 29 give 40 characters.
    for (std::size_t i = 0; i + 2 < sizeof raw; i += 3) {
      unsigned v = (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2];
      for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
    }
    // 32 bytes = 10 groups of three and two bytes left over: three characters and one "=".
    unsigned v = (raw[30] << 16) | (raw[31] << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    // The "=" is always there, so only a missing "+" or "/" causes a redraw; every token returned
    // is 44 characters long.
    if (out.find('+') != std::string::npos && out.find('/') != std::string::npos) return out;
  }
}

// An absent time becomes JSON null, so the key is always present.
ojson TimeOrNull(const std::optional<util::Time>& t) {
  return t ? ojson(util::FormatRFC3339(t->UTC())) : ojson(nullptr);
}

}  // namespace

Gateway::Gateway(GatewayOptions opts) : opts_(std::move(opts)) {}

// Exact, case-sensitive comparison with no tolerance for a trailing slash: the login path followed
// by "/" counts as "other".
std::string Gateway::EndpointOf(std::string_view path) {
  if (path == kLoginPath) return "login";
  if (path == kDocumentsPath) return "documents";
  if (path == kSignupPath) return "signup";
  if (path == kVerifyPath) return "verify";
  return "other";
}

void Gateway::Record(const HttpRequest& req, std::string_view fault) {
  // Header names are used as sent: repeats of one exact name are joined with ", " in arrival
  // order, while names that differ only in letter case stay separate keys.
  ojson headers = ojson::object();
  for (const auto& [k, v] : req.headers) {
    auto it = headers.find(k);
    if (it == headers.end()) {
      headers[k] = v;
    } else {
      *it = it->get<std::string>() + ", " + v;
    }
  }
  // The entry is built without the lock; only the append needs it. bodySize counts raw bytes, so
  // it can differ from the length of the UTF-8-cleaned body text.
  ojson entry{{"method", req.method},
              {"path", req.path},
              {"query", req.query},
              {"headers", std::move(headers)},
              {"body", util::ValidUTF8(req.body)},
              {"bodySize", req.body.size()},
              {"endpoint", EndpointOf(req.path)},
              {"receivedAt", util::FormatRFC3339Nano(util::Time::Now().UTC())}};
  if (!fault.empty()) entry["fault"] = fault;
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(entry));
}

HttpResponse Gateway::Handle(const HttpRequest& req) {
  struct Route {
    std::string_view path, method;
    HttpResponse (Gateway::*handler)(const HttpRequest&);
  };
  static constexpr std::array<Route, 4> kRoutes{{
      {kLoginPath, "POST", &Gateway::login},
      {kDocumentsPath, "POST", &Gateway::createDocument},
      {kSignupPath, "POST", &Gateway::signup},
      {kVerifyPath, "PATCH", &Gateway::verify},
  }};
  // The path decides first: a known path with the wrong method gets 405 and an Allow header naming
  // its one method, so GET on the login path is 405, and only unknown paths get 404.
  for (const auto& r : kRoutes) {
    if (req.path != r.path) continue;
    if (req.method != r.method) {
      HttpResponse res =
          Problem(405, "Method Not Allowed", "Use " + std::string(r.method) + " on this path.");
      res.headers.emplace_back("Allow", std::string(r.method));
      return res;
    }
    // Dispatches through the member pointer; each handler locks mu_ itself.
    return (this->*r.handler)(req);
  }
  return Problem(404, "Not Found", "No gateway operation at this path.");
}

HttpResponse Gateway::login(const HttpRequest& req) {
  HttpResponse bad;
  auto body = ParseObject(req, "Bad Request", bad);
  if (!body) return bad;
  // Missing, non-string and empty values all read as empty and fail as required; a password of
  // spaces counts as present and is compared as sent.
  std::string user = MemberText(*body, "Username");
  std::string password = MemberText(*body, "Password");
  FieldErrors errors;
  if (user.empty()) errors["Username"].push_back(RequiredMessage("Username"));
  if (password.empty()) errors["Password"].push_back(RequiredMessage("Password"));
  // Validation comes before any account lookup, so an empty object gets 400, not 401.
  if (!errors.empty()) return ValidationProblem(400, "Bad Request", errors);

  std::lock_guard lock(mu_);
  auto acc = opts_.accounts.find(user);
  // An unknown user and a wrong password get the same answer.
  if (acc == opts_.accounts.end() || acc->second.password != password) {
    return Problem(401, "Unauthorized", "Invalid username or password.");
  }
  util::Time expires = util::Time::Now().Add(opts_.tokenTTL);
  expires.nsec = 0;  // the answer carries whole seconds; the token ends exactly then
  // Only the access token is stored; authorize looks it up in tokens_, and the refresh token below
  // is kept nowhere.
  std::string access = "sim-at-" + util::RandomHex(48);
  tokens_[access] = Token{user, expires};
  return JSONAnswer(200, ojson{{"accessToken", access},
                               {"refreshToken", "sim-rt-" + util::RandomHex(48)},
                               {"expiresAt", util::FormatRFC3339(expires)},
                               {"emailConfirmationSent", false}});
}

// Called with mu_ already held by createDocument; it reads tokens_ and opts_ without locking.
std::variant<std::string, HttpResponse> Gateway::authorize(const HttpRequest& req) {
  std::string auth = req.Header("Authorization");
  std::string_view value = util::TrimSpace(auth);
  // After trimming, the first seven characters must be "Bearer " in any letter case; "Bearer"
  // alone or "Basic x" fails here with a plain Bearer challenge.
  if (value.size() < 7 || !util::EqualFold(value.substr(0, 7), "Bearer ")) {
    HttpResponse r = Problem(401, "Unauthorized", "A bearer access token is required.");
    r.headers.emplace_back("WWW-Authenticate", "Bearer");
    return r;
  }
  std::string token(util::TrimSpace(value.substr(7)));
  auto it = tokens_.find(token);
  if (it == tokens_.end()) {
    HttpResponse r = Problem(401, "Unauthorized", "The access token is not valid.");
    r.headers.emplace_back("WWW-Authenticate", R"(Bearer error="invalid_token")");
    return r;
  }
  // A token is expired from the instant the clock reaches expiresAt, so after ExpireTokens sets
  // expiresAt to the current time every issued token fails here.
  if (!(util::Time::Now() < it->second.expiresAt)) {
    HttpResponse r = Problem(401, "Unauthorized", "The access token has expired.");
    r.headers.emplace_back("WWW-Authenticate",
                           R"(Bearer error="invalid_token", error_description="The token expired")");
    return r;
  }
  auto acc = opts_.accounts.find(it->second.username);
  // A valid token whose account is missing or lacks manageDocuments gets 403, so a viewer account
  // can sign in but cannot create documents.
  if (acc == opts_.accounts.end() || !acc->second.manageDocuments) {
    return Problem(403, "Forbidden", "The account does not hold the ManageVerificationDocuments privilege.");
  }
  return it->second.username;
}

HttpResponse Gateway::createDocument(const HttpRequest& req) {
  // One lock spans authorize, the duplicate check and the append, so two requests with the same
  // number cannot both be stored.
  std::lock_guard lock(mu_);
  auto who = authorize(req);
  if (auto* denied = std::get_if<HttpResponse>(&who)) return *denied;

  std::string boundary = MultipartBoundary(req.Header("Content-Type"));
  // A missing Content-Type, or one without a boundary, gets 415 before the body is examined.
  if (boundary.empty()) {
    return Problem(415, "Unsupported Media Type", "Send the document as multipart/form-data.");
  }
  auto parts = ParseMultipart(boundary, req.body);
  if (!parts) {
    return ValidationProblem(400, kValidationTitle,
                             FieldErrors{{"$", {"Malformed multipart body: " + parts.error().text() + "."}}});
  }
  std::map<std::string, std::string> fields;
  std::optional<FileInfo> file;
  for (const auto& p : *parts) {
    // Of several File parts the last one wins; for other parts emplace keeps the first value under
    // the lower-cased name, so "taxid" and "TaxId" are one field.
    if (util::EqualFold(p.name, "File")) {
      file = FileInfo{p.filename.value_or(""), p.contentType, p.data.size()};
    } else {
      fields.emplace(util::ToLower(p.name), p.data);
    }
  }
  auto field = [&](std::string_view name) {
    auto it = fields.find(util::ToLower(name));
    return it == fields.end() ? std::string() : it->second;
  };

  // Aggregate order is id, number, taxId, type, validUntil, file, createdBy; createdBy is the
  // account name authorize returned.
  Document doc{
      util::NewUUIDv4(),         field("DocumentNumber"), field("TaxId"), field("DocumentType"), {}, file,
      std::get<std::string>(who)};
  FieldErrors errors;
  for (auto [name, value] : {std::pair{"DocumentNumber", &doc.number}, std::pair{"TaxId", &doc.taxId},
                             std::pair{"DocumentType", &doc.type}}) {
    // Blank means empty after trimming, so a value of spaces counts as missing.
    if (Blank(*value)) errors[name].push_back(RequiredMessage(name));
  }
  // Only a non-blank type is checked against the list, so a blank type gets the required message
  // alone.
  if (!Blank(doc.type) &&
      std::find(kDocumentTypes.begin(), kDocumentTypes.end(), doc.type) == kDocumentTypes.end()) {
    errors["DocumentType"].push_back("Unknown document type " + util::Quote(doc.type) +
                                     "; use BusinessRegistration, TinCertificate, IdCard or BankStatement.");
  }
  // An absent or empty ValidUntil leaves validUntil unset, and the answer shows null; an
  // unparseable value adds a field error instead.
  if (std::string until = field("ValidUntil"); !until.empty()) {
    auto t = util::ParseDateTime(until, true, false);
    if (t) {
      doc.validUntil = t->UTC();
    } else {
      errors["ValidUntil"].push_back("The value " + util::Quote(until) + " is not a valid date and time.");
    }
  }
  if (!errors.empty()) return ValidationProblem(400, kValidationTitle, errors);
  // Duplicates are checked only after the whole body validates, so an invalid request reusing a
  // number gets 400, not 409; numbers compare exactly, without trimming.
  for (const auto& d : documents_) {
    if (d.number == doc.number) {
      return Problem(409, "Conflict", "A verification document with this number already exists.");
    }
  }
  documents_.push_back(doc);
  HttpResponse res = JSONAnswer(201, ojson{{"verificationDocumentId", doc.id},
                                           {"documentNumber", doc.number},
                                           {"taxId", doc.taxId},
                                           {"documentType", doc.type},
                                           {"validUntil", TimeOrNull(doc.validUntil)},
                                           {"status", "Active"}});
  // Location is the documents path, then "/", then the new id.
  res.headers.emplace_back("Location", std::string(kDocumentsPath) + "/" + doc.id);
  return res;
}

HttpResponse Gateway::signup(const HttpRequest& req) {
  HttpResponse bad;
  auto body = ParseObject(req, kValidationTitle, bad);
  if (!body) return bad;
  std::map<std::string_view, std::string> in;
  FieldErrors errors;
  // Every field is checked before answering, so one reply lists all missing keys.
  for (auto name : kPartnerFields) {
    in[name] = MemberText(*body, name);
    if (Blank(in[name])) errors[std::string(name)].push_back(RequiredMessage(name));
  }
  if (!errors.empty()) return ValidationProblem(400, kValidationTitle, errors);

  std::lock_guard lock(mu_);
  // The document number must equal, exactly, that of a document created earlier; only Reset
  // removes documents.
  bool issued = std::any_of(documents_.begin(), documents_.end(),
                            [&](const Document& d) { return d.number == in["DocumentNumber"]; });
  if (!issued) {
    return ValidationProblem(422, kValidationTitle,
                             FieldErrors{{"DocumentNumber", {"Verification document not found."}}});
  }
  // Checked after the document, so an unknown document number gets 422 even when the tax id is
  // already taken.
  if (partnerByTaxId_.contains(in["TaxId"])) {
    return Problem(409, "Conflict", "A partner with this tax id is already registered.");
  }
  Partner partner{{}, util::Time::Now(), false};
  for (auto name : kPartnerFields) {
    if (name != "Password") partner.fields.emplace_back(name, in[name]);
  }
  // The index is the partner's position before the push: 0 for the first partner.
  partnerByTaxId_[in["TaxId"]] = partners_.size();
  partners_.push_back(std::move(partner));
  // Each signup gets a new token, keyed by its text and tied to the partner only through the tax
  // id.
  std::string token = NewVerificationToken();
  verifyTokens_[token] = VerifyToken{in["TaxId"], in["Email"], util::Time::Now().Add(kVerifyTokenTTL), false};
  outbox_.push_back(OutboxMail{in["Email"], in["CompanyName"], token});
  return HttpResponse{204, {}, {}, {}};
}

HttpResponse Gateway::verify(const HttpRequest& req) {
  // Decoded as a form value: an unescaped "+" in the token arrives as a blank and the lookup
  // fails, so the client must send it as %2B.
  std::string token = req.QueryParam("token");
  std::lock_guard lock(mu_);
  auto it = verifyTokens_.find(token);
  // Empty, unknown, used and expired tokens all get the same 400.
  if (token.empty() || it == verifyTokens_.end() || it->second.used ||
      !(util::Time::Now() < it->second.expiresAt)) {
    return Problem(400, "Bad Request", "Invalid or expired verification token.");
  }
  // A token confirms once; a second use fails the used check above.
  it->second.used = true;
  // With no partner under the token's tax id, the token is still spent and 204 answered.
  if (auto p = partnerByTaxId_.find(it->second.taxId); p != partnerByTaxId_.end()) {
    partners_[p->second].emailVerified = true;
  }
  return HttpResponse{204, {}, {}, {}};
}

nlohmann::ordered_json Gateway::Requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy, which stays valid after the lock is released.
  return requests_;
}

void Gateway::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_ = ojson::array();
}

nlohmann::ordered_json Gateway::Outbox() const {
  std::lock_guard lock(mu_);
  ojson out = ojson::array();
  for (const auto& m : outbox_)
    out.push_back(ojson{{"email", m.email}, {"company", m.company}, {"token", m.token}});
  return out;
}

nlohmann::ordered_json Gateway::Documents() const {
  std::lock_guard lock(mu_);
  ojson out = ojson::array();
  for (const auto& d : documents_) {
    ojson file = nullptr;
    if (d.file)
      file = ojson{{"name", d.file->name}, {"contentType", d.file->contentType}, {"size", d.file->size}};
    out.push_back(ojson{{"verificationDocumentId", d.id},
                        {"documentNumber", d.number},
                        {"taxId", d.taxId},
                        {"documentType", d.type},
                        {"validUntil", TimeOrNull(d.validUntil)},
                        {"createdBy", d.createdBy},
                        {"file", std::move(file)}});
  }
  return out;
}

nlohmann::ordered_json Gateway::Partners() const {
  std::lock_guard lock(mu_);
  ojson out = ojson::array();
  for (const auto& p : partners_) {
    ojson entry = ojson::object();
    // The request's keys with a lower-case first letter, as the other listings name theirs.
    for (const auto& [key, value] : p.fields) {
      std::string name(key);
      // Only the first character changes: "CompanyName" becomes "companyName", "TaxId" becomes
      // "taxId".
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
      entry[name] = value;
    }
    entry["emailVerified"] = p.emailVerified;
    // Keeps nanoseconds, unlike the whole-second token expiry in login.
    entry["registeredAt"] = util::FormatRFC3339Nano(p.registeredAt.UTC());
    out.push_back(std::move(entry));
  }
  return out;
}

void Gateway::ExpireTokens() {
  std::lock_guard lock(mu_);
  util::Time now = util::Time::Now();
  // Only access tokens expire here; verification tokens keep their own expiry, and tokens issued
  // afterwards get a full TTL.
  for (auto& [_, t] : tokens_) t.expiresAt = now;
}

// opts_ is const, so accounts and the token TTL survive; every access token is dropped, so clients
// must sign in again.
void Gateway::Reset() {
  std::lock_guard lock(mu_);
  requests_ = ojson::array();
  tokens_.clear();
  documents_.clear();
  partners_.clear();
  partnerByTaxId_.clear();
  verifyTokens_.clear();
  outbox_.clear();
}

}  // namespace tamrix::sim
