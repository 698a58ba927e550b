// Just enough URL handling for the gateway client: parsing, joining endpoint paths, and the
// query-free form that messages show.
#pragma once

#include <string>
#include <string_view>

#include "errs/errs.hpp"

namespace tamrix::api {

// The parts of an absolute URL, each as written (no percent-decoding).
struct URL {
  std::string scheme;    // "https"
  std::string userinfo;  // text before "@" in the authority, usually empty
  std::string host;      // host name or address, with ":port" when given
  std::string path;      // "" or starting with "/"
  std::string query;     // after "?", without it
  std::string fragment;  // after "#", without it
  bool hasQuery = false;
  bool hasFragment = false;

  // The URL written back out.
  std::string String() const;
  // scheme://host/path: no user information, query or fragment (safe for messages).
  std::string Redacted() const;
};

// Parses a URL. Failures are plain errors ("invalid port \":x\" after host", "invalid URL escape
// \"%zz\"", ...) whose text never repeats the query.
errs::Result<URL> ParseURL(std::string_view text);

// Appends `endpoint` to the path of `base` with exactly one "/" between them and resolves "." and
// ".." segments; scheme, host, query and fragment stay as they are.
URL JoinPath(URL base, std::string_view endpoint);

// A URL as a message may show it: scheme, host and path only (no "user:password@", query or
// fragment). Text that does not parse as a URL gets the same parts cut off as well as they can be
// found, and control characters turned into "?".
std::string DisplayURL(std::string_view text);

// `text` with every occurrence of the URL's query (and of the whole URL) taken out, so that a
// transport message never shows tokens carried in the query string.
std::string RedactQuery(std::string text, std::string_view rawURL);

}  // namespace tamrix::api
