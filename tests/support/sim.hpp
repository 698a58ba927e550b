// The gateway simulator as a child process, for end-to-end, terminal and API client tests.
//
//   auto sim = testsupport::SimProcess::Start({.https = true});
//   ASSERT_TRUE(sim) << sim.error().text();
//   // point the client at sim->BaseURL(); with HTTPS, trust sim->CAFile() (SSL_CERT_FILE)
//   sim->AddFault({{"endpoint", "login"}, {"mode", "status"}, {"status", 503}, {"count", 2}});
//   ... run the client ...
//   auto reqs = sim->Requests();                       // every request, in arrival order
//   EXPECT_EQ(SimProcess::Header(reqs[0], "Authorization"), "");
//   auto mail = sim->Outbox();                         // [{"email","company","token"}]
//
// Each SimProcess runs its own simulator in a fresh temporary directory (removed at the end), on
// a free port of 127.0.0.1, with the accounts of SimOptions. Start returns once the simulator
// listens. The destructor stops it (SIGTERM, then SIGKILL if it has not ended within 10 s).
//
// The control calls talk plain HTTP/1.1 to the simulator's control port. A failing control call
// (no connection, an answer other than 2xx) records a test failure with ADD_FAILURE and returns
// an empty JSON value / false, so a test can use the results directly.
//
// The simulator's contract, in short (base path /api/v1/identity):
//   POST  /open/auth/token/login            {"Username","Password"} -> 200 tokens | 401 | 400
//   POST  /protected/verification-documents multipart; bearer      -> 201 | 400 | 401 | 403 | 409 | 415
//   POST  /open/auth/signup/partner          14 PascalCase fields   -> 204 | 400 | 409 | 422
//   PATCH /open/auth/partner/verify-email?token=T                   -> 204 | 400
// Each request record holds "method", "path" (decoded), "query" (raw, as sent), "headers" (an
// object, names as sent; repeated headers joined with ", "), "body" (invalid UTF-8 replaced),
// "bodySize", "endpoint" ("login", "documents", "signup", "verify" or "other"), "receivedAt" and,
// for a faulted request, "fault" (the mode). Fault entries: {"endpoint": "login" | "documents" |
// "signup" | "verify" | "any", "mode": "status" | "delay" | "close" | "truncate" | "redirect" |
// "html" | "echo" | "raw" | "endless" | "cut" | "drip", "count": N (default 1, -1 = for ever),
// "status", "delayMs", "body", "headers": {...}}; they queue in order and each request takes the
// first entry aimed at it.
// Every answer closes its connection (pass extraArgs {"--keep-alive"} to keep connections open;
// a "close" fault on a reused connection is then resent by libcurl on its own).
// Default statuses: status 503, redirect 302 (Location = the request's own path and query unless
// given in "headers"), html 502, echo 400, truncate 200, raw 200, endless 200.
// The hostile modes:
//   endless  a chunked application/json body that never ends: "body" (default {"accessToken":")
//            then 64 KiB chunks of "a", until the client hangs up or the simulator stops.
//   cut      the request is handled as usual (the document is created, the partner registered,
//            the verification token used), then the answer breaks off in its body: the status
//            (default 201 for documents and signup, 200 otherwise), the handled answer's headers
//            and a Content-Length beyond what follows, the first half of the handled body (of a
//            small JSON object after a 204), or "body" whole; then the connection closes.
//   drip     the request is handled as usual and answered with its true Content-Length, but the
//            body goes out one byte every "delayMs" (default 200) milliseconds.
// "delay" and "drip" waits end early when the simulator stops.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errs/errs.hpp"

namespace tamrix::testsupport {

// The accounts a SimProcess has unless the options say otherwise.
inline constexpr const char* kSimAdmin = "sysadmin";  // holds ManageVerificationDocuments
inline constexpr const char* kSimAdminPassword = "Adm1n-pass!";
inline constexpr const char* kSimViewer = "viewer";  // signs in, gets 403 on documents
inline constexpr const char* kSimViewerPassword = "V1ewer-pass!";

// A user name and password for the simulator's --admin / --viewer options.
struct SimAccount {
  std::string name;
  std::string password;
};

// How a SimProcess starts.
struct SimOptions {
  bool https = false;  // TLS with a CA generated at start (CAFile)
  std::vector<SimAccount> admins = {{kSimAdmin, kSimAdminPassword}};
  std::vector<SimAccount> viewers = {{kSimViewer, kSimViewerPassword}};
  // Every member has an initializer, so designated initializers ({.https = true}) leave the
  // others at their defaults without a -Wmissing-field-initializers warning.
  std::string tokenTTL{};                // access token lifetime ("30s"); empty = 1h
  std::vector<std::string> extraArgs{};  // more simulator options, appended as given
  std::string binary = TAMRIX_SIM_BIN;   // the simulator program
};

// The status and body of a control answer.
struct ControlAnswer {
  int status = 0;
  std::string body;
};

// A running simulator.
class SimProcess {
 public:
  // Starts the simulator and waits (up to 15 s) until it listens. Fails with a plain error that
  // carries the simulator's error output when it does not come up.
  static errs::Result<SimProcess> Start(SimOptions opts = {});
  SimProcess(SimProcess&& other) noexcept;
  SimProcess& operator=(SimProcess&&) = delete;
  ~SimProcess();

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" (no trailing "/"); the API paths go after.
  const std::string& BaseURL() const { return baseURL_; }
  // The PEM file of the simulator's CA (HTTPS only; empty otherwise).
  const std::string& CAFile() const { return caFile_; }
  // The temporary directory of this simulator (port files, CA, its stdout/stderr).
  const std::string& Dir() const { return dir_; }
  int Port() const { return port_; }
  int ControlPort() const { return controlPort_; }
  pid_t Pid() const { return pid_; }

  // GET /_sim/requests: every request on the API port so far, faulted ones included.
  nlohmann::json Requests();
  // DELETE /_sim/requests.
  bool ClearRequests();
  // GET /_sim/outbox: [{"email","company","token"}] in the order the registrations succeeded.
  nlohmann::json Outbox();
  // GET /_sim/documents: the created documents with "file": {"name","contentType","size"} or null.
  nlohmann::json Documents();
  // POST /_sim/faults with `fault` (see above).
  bool AddFault(const nlohmann::json& fault);
  // DELETE /_sim/faults.
  bool ClearFaults();
  // POST /_sim/reset: forgets requests, faults, tokens, documents, partners and the outbox;
  // the accounts stay.
  bool Reset();
  // POST /_sim/expire-tokens: every access token issued so far expires now.
  bool ExpireTokens();

  // Any control call; a failure to talk to the control port is an error, any status is not.
  errs::Result<ControlAnswer> Control(std::string_view method, std::string_view path,
                                      std::string_view body = {});

  // Sends SIGTERM and waits for the end (SIGKILL after 10 s). Returns the exit code, 128 + signal
  // number when killed by a signal, or -1 when already stopped.
  int Stop();
  // What the simulator wrote on its standard output and error so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // The value of header `name` in a request record, compared ignoring letter case; empty when
  // the request did not carry it.
  static std::string Header(const nlohmann::json& request, std::string_view name);

 private:
  SimProcess() = default;
  nlohmann::json getJSON(std::string_view path);
  bool call(std::string_view method, std::string_view path, std::string_view body = {});

  pid_t pid_ = -1;
  int port_ = 0;
  int controlPort_ = 0;
  std::string dir_, baseURL_, caFile_;
};

}  // namespace tamrix::testsupport
