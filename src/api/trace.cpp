#include "api/trace.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/json_decode.hpp"
#include "api/url.hpp"
#include "util/strings.hpp"

namespace tamrix::api {

namespace {

using OrderedJSON = nlohmann::ordered_json;

// JSON deeper than this is not shown: the gateway's documents are a few levels deep, and such a
// line would be mostly brackets.
constexpr int kMaxTracedDepth = 64;

// The name as IsSecretName compares it: lower case, without "-", "_" and ".".
std::string squeezed(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') continue;
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return out;
}

// `text` cut to kMaxTracedBody bytes (at the start of a character) with what was left out counted.
std::string bounded(std::string text) {
  if (text.size() <= kMaxTracedBody) return text;
  std::size_t cut = kMaxTracedBody;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t more = text.size() - cut;
  text.resize(cut);
  return text + fmt::format("… ({} bytes more)", more);
}

// The deepest nesting of arrays and objects in JSON text (brackets inside strings not counted).
int jsonDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

// How often (in bytes of body) the rewriting looks at the stop request.
constexpr std::size_t kStopCheckStride = std::size_t{64} << 10;

bool isJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A member name as IsSecretName sees it: the JSON string `raw` (quotes included) decoded.
std::string memberName(std::string_view raw) {
  if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
  const auto v = detail::ParseValue(raw);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// `body`, well-formed JSON, written without white space between tokens and with the value of
// every secret-named member (at any depth) other than null replaced. One pass over the text, which
// is copied as sent otherwise: no document is built and no member is looked up by name, so the
// time grows with the length, and repeated names and escapes show as the gateway wrote them.
// nullopt when the body is not JSON or a stop is requested midway.
std::optional<std::string> redactedJSON(std::string_view body, const std::stop_token& stop) {
  if (detail::ValidateJSON(body, stop)) return std::nullopt;
  std::string out;
  out.reserve(body.size());
  std::size_t nextCheck = kStopCheckStride;
  for (std::size_t i = 0; i < body.size();) {
    if (i >= nextCheck) {
      if (stop.stop_requested()) return std::nullopt;
      nextCheck = i + kStopCheckStride;
    }
    const char c = body[i];
    if (isJSONSpace(c)) {
      ++i;
    } else if (c != '"') {
      out.push_back(c);  // punctuation, or a byte of a number or literal
      ++i;
    } else {
      const std::size_t end = detail::ValueEnd(body, i);
      const std::string_view text = body.substr(i, end - i);
      out += text;
      i = end;
      while (i < body.size() && isJSONSpace(body[i])) ++i;
      if (i >= body.size() || body[i] != ':') continue;  // a value, not a member name
      out.push_back(':');
      ++i;
      while (i < body.size() && isJSONSpace(body[i])) ++i;
      if (IsSecretName(memberName(text)) && body.substr(i, 4) != "null") {
        out += '"';
        out += kRedacted;
        out += '"';
        i = detail::ValueEnd(body, i);
      }
    }
  }
  return out;
}

// The value of parameter `param` (name="value" or name=value) of a header value such as a
// Content-Disposition or Content-Type; nullopt when absent.
std::optional<std::string> headerParam(std::string_view value, std::string_view param) {
  std::size_t pos = 0;
  while ((pos = value.find(';', pos)) != std::string_view::npos) {
    std::string_view rest = util::TrimSpace(value.substr(pos + 1));
    ++pos;
    auto eq = rest.find('=');
    if (eq == std::string_view::npos || !util::EqualFold(util::TrimSpace(rest.substr(0, eq)), param))
      continue;
    std::string_view v = util::TrimSpace(rest.substr(eq + 1));
    if (v.empty() || v.front() != '"') return std::string(v.substr(0, v.find(';')));
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) {
        out.push_back(v[++i]);
      } else if (v[i] == '"') {
        break;
      } else {
        out.push_back(v[i]);
      }
    }
    return out;
  }
  return std::nullopt;
}

// A multipart form as its fields and files; nullopt when it does not take apart.
std::optional<std::string> multipartSummary(std::string_view body, std::string_view contentType,
                                            const std::vector<std::string>& secrets) {
  auto boundary = headerParam(contentType, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delim = "--" + *boundary;
  std::vector<std::string> shown;
  std::size_t at = body.find(delim);
  if (at == std::string_view::npos) return std::nullopt;
  for (;;) {
    at += delim.size();
    if (body.substr(at, 2) == "--") break;  // the closing delimiter
    if (body.substr(at, 2) != "\r\n") return std::nullopt;
    at += 2;
    const std::size_t headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string_view::npos) return std::nullopt;
    std::size_t next = body.find("\r\n" + delim, headEnd + 4);
    if (next == std::string_view::npos) return std::nullopt;
    std::string_view content = body.substr(headEnd + 4, next - headEnd - 4);
    std::string name, partType;
    std::optional<std::string> fileName;
    for (const auto& line : util::Split(body.substr(at, headEnd - at), '\n')) {
      std::string_view l = util::TrimSpace(line);
      auto colon = l.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view key = util::TrimSpace(l.substr(0, colon));
      std::string_view value = util::TrimSpace(l.substr(colon + 1));
      if (util::EqualFold(key, "Content-Disposition")) {
        name = headerParam(value, "name").value_or("");
        fileName = headerParam(value, "filename");
      } else if (util::EqualFold(key, "Content-Type")) {
        partType = std::string(value);
      }
    }
    if (fileName) {
      // An attachment is never shown, only described.
      shown.push_back(fmt::format("{}=[file {}, {}, {} bytes]", ScrubSecrets(name, secrets),
                                  util::Quote(ScrubSecrets(*fileName, secrets)),
                                  partType.empty() ? "no content type" : partType, content.size()));
    } else if (IsSecretName(name)) {
      shown.push_back(fmt::format("{}={}", name, kRedacted));
    } else {
      shown.push_back(
          fmt::format("{}={}", ScrubSecrets(name, secrets), util::Quote(ScrubSecrets(content, secrets))));
    }
    at = next + 2;
  }
  std::string out;
  for (const auto& s : shown) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The first value of a header, names compared ignoring case.
std::string headerValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (util::EqualFold(k, name)) return v;
  }
  return "";
}

// A duration as a trace shows it, to a tenth of a millisecond ("12.3ms", "1.5s").
std::string shortDuration(std::chrono::nanoseconds d) {
  return util::FormatDuration(std::chrono::round<std::chrono::microseconds>(d) / 100 * 100);
}

std::string attemptOf(const TraceAttempt& a) {
  return fmt::format("attempt {}/{}, request id {}", a.attempt, a.attempts, a.requestID);
}

// "application/json, 52 bytes" for a body line: the media type without its parameters (a form's
// boundary tells the reader nothing).
std::string bodyLabel(std::string_view contentType, std::size_t size) {
  std::string_view type = util::TrimSpace(contentType.substr(0, contentType.find(';')));
  return fmt::format("{}, {} bytes", type.empty() ? "no content type" : type, size);
}

// Headers as a JSON object, the values of a repeated name joined with ", ". The index by name
// keeps this linear: the object's own lookup walks its members one by one.
OrderedJSON headersJSON(const HeaderList& headers) {
  std::vector<std::pair<std::string, std::string>> merged;
  std::unordered_map<std::string_view, std::size_t> index;
  merged.reserve(headers.size());
  for (const auto& [k, v] : headers) {
    if (auto it = index.find(k); it != index.end()) {
      merged[it->second].second += ", " + v;
    } else {
      index.emplace(k, merged.size());
      merged.emplace_back(k, v);
    }
  }
  OrderedJSON out = OrderedJSON::object();
  auto& members = out.get_ref<OrderedJSON::object_t&>();
  members.reserve(merged.size());
  // The names are distinct now: appended without the lookup that emplace would make.
  for (auto& [k, v] : merged) members.emplace_back(std::move(k), std::move(v));
  return out;
}

}  // namespace

TraceLevel TraceLevelFor(int verbosity) {
  if (verbosity <= 0) return TraceLevel::Off;
  return static_cast<TraceLevel>(std::min(verbosity, static_cast<int>(TraceLevel::Bodies)));
}

bool IsSecretName(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kWords = {
      "password", "passwd", "secret", "token", "apikey", "credential", "authorization"};
  const std::string s = squeezed(name);
  if (s == "cookie" || s == "setcookie") return true;
  return std::any_of(kWords.begin(), kWords.end(),
                     [&s](std::string_view w) { return s.find(w) != std::string::npos; });
}

std::string TraceURL(std::string_view url, const std::vector<std::string>& secrets) {
  auto parsed = ParseURL(url);
  // What does not parse is shown without anything that could hold a secret.
  if (!parsed) return DisplayURL(url);
  std::string out = parsed->Redacted();
  if (!parsed->hasQuery) return out;
  out += "?";
  bool first = true;
  for (const auto& param : util::Split(parsed->query, '&')) {
    if (!first) out += "&";
    first = false;
    const auto eq = param.find('=');
    const std::string key = param.substr(0, eq);
    if (eq == std::string::npos) {
      out += ScrubSecrets(key, secrets);
    } else if (IsSecretName(key)) {
      out += key + "=" + std::string(kRedacted);
    } else {
      out += ScrubSecrets(param, secrets);
    }
  }
  return out;
}

HeaderList TraceHeaders(const HeaderList& headers, const std::vector<std::string>& secrets) {
  HeaderList out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    const std::string lower = util::ToLower(name);
    if (lower == "authorization" || lower == "proxy-authorization") {
      // The scheme word tells which credential went along; the credential itself never shows.
      const auto blank = value.find(' ');
      out.emplace_back(name, blank == std::string::npos || !util::IsVisibleASCII(value.substr(0, blank))
                                 ? std::string(kRedacted)
                                 : value.substr(0, blank) + " " + std::string(kRedacted));
    } else if (IsSecretName(name)) {
      out.emplace_back(name, std::string(kRedacted));
    } else {
      out.emplace_back(name, ScrubSecrets(value, secrets));
    }
  }
  return out;
}

namespace {

std::string traceBody(std::string_view body, std::string_view contentType,
                      const std::vector<std::string>& secrets, const std::stop_token& stop) {
  const std::string type = util::ToLower(contentType);
  if (util::StartsWith(type, "multipart/")) {
    if (auto summary = multipartSummary(body, contentType, secrets)) return bounded(std::move(*summary));
    // A form that does not take apart may still hold a file: never show its bytes.
    return fmt::format("(a multipart body that does not take apart, {} bytes, not shown)", body.size());
  }
  const std::string_view start = util::TrimSpace(body);
  const bool looksJSON = type.find("json") != std::string::npos ||
                         (!start.empty() && (start.front() == '{' || start.front() == '['));
  if (looksJSON) {
    if (jsonDepth(body) > kMaxTracedDepth) {
      return fmt::format("(JSON nested deeper than {} levels, {} bytes, not shown)", kMaxTracedDepth,
                         body.size());
    }
    if (auto redacted = redactedJSON(body, stop)) {
      // Escaped forms of the secrets are found too, so the written text is searched once.
      return bounded(ScrubSecrets(*redacted, secrets, stop));
    }
    if (stop.stop_requested()) return "";
  }
  return bounded(util::ValidUTF8(ScrubSecrets(body, secrets, stop)));
}

}  // namespace

std::string TraceBody(std::string_view body, std::string_view contentType,
                      const std::vector<std::string>& secrets, const std::stop_token& stop) {
  if (body.empty()) return "";
  std::string shown = traceBody(body, contentType, secrets, stop);
  if (stop.stop_requested()) return std::string(kStoppedBody);
  return shown;
}

TraceWriter::TraceWriter(util::Writer& w, TraceLevel level, TraceFormat format,
                         std::function<util::Time()> now)
    : w_(w), level_(level), format_(format), now_(std::move(now)) {}

void TraceWriter::emit(const std::string& lines) {
  std::lock_guard lock(mu_);
  // A trace that cannot be written must not change the outcome of the call.
  (void)w_.Write(lines);
}

void TraceWriter::Sending(const TraceAttempt& a) {
  if (level_ < TraceLevel::Headers || a.request == nullptr) return;
  const HttpRequest& req = *a.request;
  const std::string url = TraceURL(req.url, a.secrets);
  const HeaderList headers = TraceHeaders(req.headers, a.secrets);
  const bool bodies = level_ >= TraceLevel::Bodies && !req.body.empty();
  const std::string contentType = headerValue(req.headers, "Content-Type");
  const std::string body = bodies ? TraceBody(req.body, contentType, a.secrets, a.stop) : "";

  if (format_ == TraceFormat::JSON) {
    OrderedJSON j{{"time", util::FormatRFC3339Nano(now_().UTC())},
                  {"level", "debug"},
                  {"event", "http.request"},
                  {"method", req.method},
                  {"url", url},
                  {"attempt", a.attempt},
                  {"attempts", a.attempts},
                  {"requestId", a.requestID},
                  {"headers", headersJSON(headers)}};
    if (bodies) j["body"] = body;
    emit(util::EscapeJSONControls(j.dump(-1, ' ', false, OrderedJSON::error_handler_t::replace)) + "\n");
    return;
  }
  std::string out = util::EscapeControls(fmt::format("> {} {} ({})", req.method, url, attemptOf(a))) + "\n";
  for (const auto& [k, v] : headers) out += util::EscapeControls(fmt::format("> {}: {}", k, v)) + "\n";
  if (bodies) {
    out +=
        util::EscapeControls(fmt::format("> body ({}): {}", bodyLabel(contentType, req.body.size()), body)) +
        "\n";
  }
  emit(out);
}

void TraceWriter::Ended(const TraceAttempt& a) {
  if (level_ < TraceLevel::Attempts || a.request == nullptr) return;
  const HttpRequest& req = *a.request;
  const HttpResponse* resp = a.response;
  const std::string url = TraceURL(req.url, a.secrets);
  const std::string error = ScrubSecrets(a.error, a.secrets);
  const std::string reason = ScrubSecrets(a.reason, a.secrets);
  const bool headers = level_ >= TraceLevel::Headers && resp != nullptr;
  const bool bodies = level_ >= TraceLevel::Bodies && resp != nullptr && !resp->body.empty();
  const HeaderList respHeaders = headers ? TraceHeaders(resp->headers, a.secrets) : HeaderList{};
  const std::string contentType = resp != nullptr ? resp->Header("Content-Type") : "";
  const std::string body = bodies ? TraceBody(resp->body, contentType, a.secrets, a.stop) : "";
  const std::string retryIn =
      a.retryIn ? util::FormatDuration(std::chrono::round<std::chrono::milliseconds>(*a.retryIn)) : "";

  if (format_ == TraceFormat::JSON) {
    const bool failed = resp == nullptr || !a.error.empty();
    OrderedJSON j{{"time", util::FormatRFC3339Nano(now_().UTC())},
                  {"level", failed || a.retryIn ? "warn" : "debug"},
                  {"event", resp == nullptr ? "http.error" : "http.response"},
                  {"method", req.method},
                  {"url", url}};
    if (resp != nullptr) j["status"] = resp->status;
    j["requestId"] = a.requestID;
    j["durationMs"] = std::round(static_cast<double>(a.duration.count()) / 1e3) / 1e3;
    j["attempt"] = a.attempt;
    j["attempts"] = a.attempts;
    if (!error.empty()) j["error"] = error;
    if (a.retryIn) {
      j["retryIn"] = retryIn;
      j["reason"] = reason;
    }
    if (headers) j["headers"] = headersJSON(respHeaders);
    if (bodies) j["body"] = body;
    emit(util::EscapeJSONControls(j.dump(-1, ' ', false, OrderedJSON::error_handler_t::replace)) + "\n");
    return;
  }
  std::string outcome;
  if (resp == nullptr) {
    outcome = "failed: " + error;
  } else if (!error.empty()) {
    outcome = fmt::format("{}, answer cut short: {}", resp->status, error);
  } else {
    outcome = std::to_string(resp->status);
  }
  std::string line = fmt::format("* {} {} -> {} ({}, {})", req.method, url, outcome,
                                 shortDuration(a.duration), attemptOf(a));
  if (a.retryIn) line += fmt::format("; retrying in {}: {}", retryIn, reason);
  std::string out = util::EscapeControls(line) + "\n";
  for (const auto& [k, v] : respHeaders) out += util::EscapeControls(fmt::format("< {}: {}", k, v)) + "\n";
  if (bodies) {
    out += util::EscapeControls(
               fmt::format("< body ({}): {}", bodyLabel(contentType, resp->body.size()), body)) +
           "\n";
  }
  emit(out);
}

}  // namespace tamrix::api
