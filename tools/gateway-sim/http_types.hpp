// Transport-neutral request and response records of the simulator, and small HTTP helpers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrix::sim {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived on the API port.
struct HttpRequest {
  std::string method;
  std::string path;    // decoded path, without query
  std::string query;   // raw query text after "?", as sent
  HeaderList headers;  // names as sent
  std::string body;    // raw body bytes

  // First value of the header `name` (compared ignoring letter case), or empty.
  std::string Header(std::string_view name) const;
  // First value of the query parameter `name`, decoded like a form value ("+" is a blank).
  // `found` reports whether the parameter was present at all.
  std::string QueryParam(std::string_view name, bool* found = nullptr) const;
};

// An answer to send.
struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string contentType;  // empty: no body
  std::string body;
};

// Decodes %XX escapes; with `plusIsSpace`, "+" becomes a blank (form encoding).
std::string PercentDecode(std::string_view s, bool plusIsSpace);
// The standard reason phrase of an HTTP status ("Service Unavailable"), or "Status N".
std::string ReasonPhrase(int status);

}  // namespace tamrix::sim
