/*
 * Reads requests and formats status lines: header lookup by case-insensitive name, query
 * parameters decoded as form values, percent decoding, and reason phrases. Lookups scan in order
 * and return the first match, so repeated headers or parameters after the first are never
 * returned.
 */
#include "http_types.hpp"

#include "util/strings.hpp"

namespace tamrix::sim {

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (util::EqualFold(k, name)) return v;
  }
  return {};
}

std::string HttpRequest::QueryParam(std::string_view name, bool* found) const {
  // Reset first, so the caller sees false on every path that finds nothing.
  if (found) *found = false;
  for (const auto& pair : util::Split(query, '&')) {
    auto eq = pair.find('=');
    // The key is decoded the same way as the value before comparing, so "to%6Ben=x" matches
    // "token".
    std::string key = PercentDecode(std::string_view(pair).substr(0, eq), true);
    if (key != name) continue;
    if (found) *found = true;
    // A pair without "=" is present with an empty value: "token&x=1" sets found and returns "";
    // only the first "=" splits, so "a=1=2" gives "1=2".
    return eq == std::string::npos ? std::string()
                                   : PercentDecode(std::string_view(pair).substr(eq + 1), true);
  }
  return {};
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escape needs two hex digits after "%"; a short "%4" at the end or "%zz" is copied
    // literally. With plusIsSpace, "a%2Bb+c" gives "a+b c"; without it, "a+b+c".
    if (c == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 415:
      return "Unsupported Media Type";
    case 418:
      return "I'm a teapot";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      // Unlisted codes get a generic phrase: 299 gives "Status 299".
      return "Status " + std::to_string(status);
  }
}

}  // namespace tamrix::sim
