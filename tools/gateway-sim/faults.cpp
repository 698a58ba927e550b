/*
 * Fault injection for the gateway simulator. FaultFromJSON checks a JSON description field by
 * field and turns it into a Fault. FaultQueue keeps faults under a mutex, and Take hands out the
 * first one that matches an endpoint, counting its uses down. FaultResponse builds a whole canned
 * answer from a Fault and the request. CutResponse instead starts from the answer the gateway
 * really produced, keeps only part of its body and declares a length longer than what is sent.
 */
#include "faults.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "gateway.hpp"
#include "util/strings.hpp"

namespace tamrix::sim {

namespace {

// This is the one name-to-mode table for both ModeName and FaultFromJSON. The list of names in the
// error text of FaultFromJSON is written out separately, so it has to be updated whenever a mode
// is added here.
constexpr std::array<std::pair<std::string_view, FaultMode>, 11> kModes{{
    {"status", FaultMode::Status},
    {"delay", FaultMode::Delay},
    {"close", FaultMode::Close},
    {"truncate", FaultMode::Truncate},
    {"redirect", FaultMode::Redirect},
    {"html", FaultMode::Html},
    {"echo", FaultMode::Echo},
    {"raw", FaultMode::Raw},
    {"endless", FaultMode::Endless},
    {"cut", FaultMode::Cut},
    {"drip", FaultMode::Drip},
}};

// This is used only as the default delayMs for drip. A delayMs given in the JSON always wins.
constexpr int kDripDelayMs = 200;

// "any" is a wildcard: Take matches it against every endpoint.
constexpr std::array<std::string_view, 5> kEndpoints{"login", "documents", "signup", "verify", "any"};

// This is the status used when a fault names none. Redirect gets 302, html 502 and echo 400.
// Truncate, raw and endless get 200, because their damage is in the body. Status, delay, close,
// cut and drip fall to 503.
int DefaultStatus(FaultMode m) {
  switch (m) {
    case FaultMode::Redirect:
      return 302;
    case FaultMode::Html:
      return 502;
    case FaultMode::Echo:
      return 400;
    case FaultMode::Truncate:
    case FaultMode::Raw:
    case FaultMode::Endless:
      return 200;
    default:
      return 503;
  }
}

// The match ignores case, so a fault header spelled "location" still stops FaultResponse from
// adding its own Location.
bool HasHeader(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (util::EqualFold(k, name)) return true;
  }
  return false;
}

// ordered_json keeps "title" before "detail". The replace handler writes U+FFFD for invalid UTF-8
// instead of throwing, and that matters because echo puts raw request bytes into detail.
std::string ProblemJSON(int status, std::string_view detail) {
  nlohmann::ordered_json j{{"title", ReasonPhrase(status)}, {"detail", detail}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// For example, status 502 gives "502 " followed by ReasonPhrase(502), in both the title and the
// h1.
std::string HtmlPage(int status) {
  std::string head = std::to_string(status) + " " + ReasonPhrase(status);
  return "<!DOCTYPE html>\n<html><head><title>" + head + "</title></head>\n<body><h1>" + head +
         "</h1><p>The upstream service did not answer.</p></body></html>\n";
}

}  // namespace

// This is a reverse lookup in kModes. A mode not found in the table comes back as "status".
std::string_view ModeName(FaultMode m) {
  for (const auto& [name, mode] : kModes) {
    if (mode == m) return name;
  }
  return "status";
}

// Checks run in this order: object, endpoint, mode, count, status, delayMs, body, headers. The
// first failure is returned. A field of the wrong JSON type throws, and that is reported through
// the catch below.
errs::Result<Fault> FaultFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return errs::fail(errs::Errorf("a fault must be a JSON object"));
  Fault f;
  try {
    // Without "endpoint", f.endpoint keeps the value Fault starts with, and that value still has
    // to pass the check against kEndpoints.
    if (j.contains("endpoint")) f.endpoint = j.at("endpoint").get<std::string>();
    bool knownEndpoint = false;
    for (auto e : kEndpoints) knownEndpoint = knownEndpoint || e == f.endpoint;
    if (!knownEndpoint) {
      return errs::fail(errs::Errorf("unknown endpoint {}; use login, documents, signup, verify or any",
                                     util::Quote(f.endpoint)));
    }
    // A missing "mode" means "status". When a name matches, the loop sets f.mode from the table.
    std::string mode = j.value("mode", std::string("status"));
    bool knownMode = false;
    for (const auto& [name, m] : kModes) {
      if (name == mode) {
        f.mode = m;
        knownMode = true;
      }
    }
    if (!knownMode) {
      return errs::fail(
          errs::Errorf("unknown mode {}; use status, delay, close, truncate, redirect, html, echo, raw, "
                       "endless, cut or drip",
                       util::Quote(mode)));
    }
    // count -1 means for ever: Take only decrements positive counts. 0 and anything below -1 are
    // refused.
    f.count = j.value("count", 1);
    if (f.count == 0 || f.count < -1)
      return errs::fail(errs::Errorf("count must be positive or -1 (for ever)"));
    if (j.contains("status")) {
      f.status = j.at("status").get<int>();
      if (*f.status < 100 || *f.status > 999) return errs::fail(errs::Errorf("status must be 100..999"));
    }
    // Drip defaults to 200 ms; every other mode defaults to 0. A negative value from the JSON is
    // refused on the next line.
    f.delayMs = j.value("delayMs", f.mode == FaultMode::Drip ? kDripDelayMs : 0);
    if (f.delayMs < 0) return errs::fail(errs::Errorf("delayMs must not be negative"));
    if (j.contains("body")) f.body = j.at("body").get<std::string>();
    if (j.contains("headers")) {
      // Header values must be JSON strings. The headers are added in the order nlohmann::json
      // iterates object keys, which is sorted key order, not the order they were written in.
      for (const auto& [k, v] : j.at("headers").items()) f.headers.emplace_back(k, v.get<std::string>());
    }
  } catch (const nlohmann::json::exception& e) {
    return errs::fail(errs::Errorf("bad fault field: {}", e.what()));
  }
  return f;
}

// The status comes from the fault or from DefaultStatus. The fault's headers are copied first, and
// each mode then adds its own body and content type.
HttpResponse FaultResponse(const Fault& f, const HttpRequest& req) {
  HttpResponse r;
  r.status = f.status.value_or(DefaultStatus(f.mode));
  r.headers = f.headers;
  switch (f.mode) {
    case FaultMode::Redirect:
      if (!HasHeader(r.headers, "Location")) {
        // The redirect points back at the same path and query. For example, /login?x=1 is sent to
        // /login?x=1.
        r.headers.emplace_back("Location", req.query.empty() ? req.path : req.path + "?" + req.query);
      }
      // Without a body in the fault, the redirect is sent with an empty body.
      if (f.body) r.body = *f.body, r.contentType = "text/plain";
      break;
    case FaultMode::Html:
      r.contentType = "text/html; charset=utf-8";
      r.body = f.body.value_or(HtmlPage(r.status));
      break;
    case FaultMode::Echo:
      r.contentType = "application/json";
      // The request body and query are echoed in the problem detail. ProblemJSON's replace handler
      // copes with invalid bytes in them.
      r.body = ProblemJSON(r.status, "echo: body=" + req.body + " query=" + req.query);
      break;
    case FaultMode::Truncate:
      r.contentType = "application/json";
      // The default body is JSON cut off partway through a string, sent with status 200.
      r.body = f.body.value_or(R"({"title":"Service Unavailable","detail":"This answer is cut sh)");
      break;
    case FaultMode::Raw:
      r.contentType = "application/json";
      r.body = f.body.value_or("");
      break;
    case FaultMode::Endless:
      r.contentType = "application/json";
      // The default body opens a JSON string and never closes it.
      r.body = f.body.value_or(R"({"accessToken":")");
      break;
    default:
      r.contentType = "application/json";
      // This branch covers status, delay, close, cut and drip: a problem object unless the fault
      // supplies a body.
      r.body = f.body.value_or(ProblemJSON(r.status, "Injected fault."));
      break;
  }
  return r;
}

// The status is 201 for documents and signup and 200 otherwise, unless the fault sets one. The
// headers are the handled answer's followed by the fault's, so a name may appear twice. The
// content type falls back to JSON.
CutAnswer CutResponse(const Fault& f, const HttpRequest& req, const HttpResponse& handled) {
  CutAnswer cut;
  HttpResponse& r = cut.answer;
  const std::string endpoint = Gateway::EndpointOf(req.path);
  r.status = f.status.value_or(endpoint == "documents" || endpoint == "signup" ? 201 : 200);
  r.headers = handled.headers;
  r.headers.insert(r.headers.end(), f.headers.begin(), f.headers.end());
  r.contentType = handled.contentType.empty() ? "application/json" : handled.contentType;
  if (f.body) {
    r.body = *f.body;
    // When the fault gives its own body, the declared length exceeds that body by 1024 bytes.
    cut.declaredLength = r.body.size() + 1024;
    return cut;
  }
  // What a whole answer would have carried; a 204 has no body, so stand in a small object.
  std::string whole = handled.body;
  if (whole.empty()) whole = ProblemJSON(r.status, "The operation was carried out.");
  // The first half of the whole body is sent, at least 1 byte. The declared length is at least one
  // byte more than what is sent. For example, 10 bytes send 5 and declare 10, while 1 byte sends 1
  // and declares 2.
  r.body = whole.substr(0, std::max<std::size_t>(1, whole.size() / 2));
  cut.declaredLength = std::max(whole.size(), r.body.size() + 1);
  return cut;
}

void FaultQueue::Add(Fault f) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(f));
}

void FaultQueue::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

// Entries are searched in the order they were added, and the first that matches the endpoint or
// "any" wins. The copy is taken before the decrement, so the caller sees the count as it was
// before this take. A positive count that reaches zero removes the entry, while -1 stays for ever.
// Returning straight after the erase means the iterator is never used again.
std::optional<Fault> FaultQueue::Take(std::string_view endpoint) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->endpoint != "any" && it->endpoint != endpoint) continue;
    Fault f = *it;
    if (it->count > 0 && --it->count == 0) entries_.erase(it);
    return f;
  }
  return std::nullopt;
}

}  // namespace tamrix::sim
