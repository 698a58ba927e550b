// The simulated gateway: accounts, issued tokens, documents, partners, e-mail verification tokens
// and the outbox, all in memory behind one lock, plus the record of every request that arrived.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_types.hpp"
#include "util/timeutil.hpp"

namespace tamrix::sim {

// The API paths of the four operations.
inline constexpr std::string_view kLoginPath = "/api/v1/identity/open/auth/token/login";
inline constexpr std::string_view kDocumentsPath = "/api/v1/identity/protected/verification-documents";
inline constexpr std::string_view kSignupPath = "/api/v1/identity/open/auth/signup/partner";
inline constexpr std::string_view kVerifyPath = "/api/v1/identity/open/auth/partner/verify-email";

// An account that can sign in.
struct Account {
  std::string password;
  bool manageDocuments = false;  // holds ManageVerificationDocuments
};

// Start-up settings of the gateway.
struct GatewayOptions {
  std::map<std::string, Account> accounts;
  std::chrono::nanoseconds tokenTTL = std::chrono::hours(1);
};

class Gateway {
 public:
  explicit Gateway(GatewayOptions opts);

  // The fault endpoint name of an API path ("login", "documents", "signup", "verify"), or
  // "other" for any other path.
  static std::string EndpointOf(std::string_view path);

  // Appends the request to the record; `fault` names the injected fault mode, if any.
  void Record(const HttpRequest& req, std::string_view fault);
  // Answers a request on the API port.
  HttpResponse Handle(const HttpRequest& req);

  // Control operations.
  nlohmann::ordered_json Requests() const;
  void ClearRequests();
  nlohmann::ordered_json Outbox() const;
  nlohmann::ordered_json Documents() const;
  // The partners registered, in order: every field of the registration but the password, whether
  // the e-mail address was confirmed, and when it was registered.
  nlohmann::ordered_json Partners() const;
  void ExpireTokens();
  // Forgets everything except the accounts.
  void Reset();

 private:
  struct Token {
    std::string username;
    util::Time expiresAt;
  };
  struct FileInfo {
    std::string name;
    std::string contentType;
    std::size_t size = 0;
  };
  struct Document {
    std::string id, number, taxId, type;
    std::optional<util::Time> validUntil;
    std::optional<FileInfo> file;
    std::string createdBy;
  };
  struct Partner {
    std::vector<std::pair<std::string_view, std::string>> fields;  // request key, value; no password
    util::Time registeredAt;
    bool emailVerified = false;
  };
  struct VerifyToken {
    std::string taxId;  // of the partner it confirms
    std::string email;
    util::Time expiresAt;
    bool used = false;
  };
  struct OutboxMail {
    std::string email, company, token;
  };

  HttpResponse login(const HttpRequest& req);
  HttpResponse createDocument(const HttpRequest& req);
  HttpResponse signup(const HttpRequest& req);
  HttpResponse verify(const HttpRequest& req);
  // Checks the bearer token (401) and the privilege (403); returns the account name or an answer.
  std::variant<std::string, HttpResponse> authorize(const HttpRequest& req);

  const GatewayOptions opts_;
  mutable std::mutex mu_;
  nlohmann::ordered_json requests_ = nlohmann::ordered_json::array();
  std::map<std::string, Token> tokens_;                // by access token
  std::vector<Document> documents_;                    // in creation order
  std::vector<Partner> partners_;                      // in registration order
  std::map<std::string, std::size_t> partnerByTaxId_;  // index into partners_
  std::map<std::string, VerifyToken> verifyTokens_;
  std::vector<OutboxMail> outbox_;
};

}  // namespace tamrix::sim
