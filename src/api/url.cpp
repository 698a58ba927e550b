/*
 * Parses absolute URLs into their raw parts, writes them back whole or without credentials, query
 * and fragment, joins endpoint paths onto a base path, and strips URLs and their queries out of
 * message text. ParseURL cuts the fragment, then the query, then the scheme and authority off the
 * front, and uses the helpers above it to check the host and the path's percent escapes.
 * DisplayURL and RedactQuery use its result and fall back to plain text cutting when parsing
 * fails. Nothing is percent-decoded, so every part stays byte for byte as written.
 */
#include "api/url.hpp"

#include <vector>

#include "util/strings.hpp"

namespace tamrix::api {

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Follows the RFC 3986 scheme rule: a letter first, then letters, digits, '+', '-' or '.'.
bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Each '%' must be followed by two hex digits. On failure the message quotes the '%' and up to two
// bytes after it, e.g. "%zz", or just "%4" when the text ends there.
errs::Result<void> checkEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      return errs::fail(errs::Errorf("invalid URL escape {}", util::Quote(bad)));
    }
    // Skips the two digits just checked so they are not looked at again.
    i += 2;
  }
  return {};
}

// Splits an optional port off the authority and checks both parts. A bracketed host ends at ']'
// and may only be followed by ":port". Otherwise the last ':' starts the port, so "h:8080" gives
// host "h" and port ":8080". The port may be empty after its colon.
errs::Result<void> checkHost(std::string_view hostport) {
  std::string_view host = hostport;
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return errs::fail(errs::Errorf("missing ']' in host"));
    host = hostport.substr(0, close + 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return errs::fail(errs::Errorf("invalid port {} after host", util::Quote(rest)));
      }
      port = rest;
    }
  } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon);
  }
  // port keeps its leading ':', so the digit check starts at index 1.
  for (std::size_t i = 1; i < port.size(); ++i) {
    if (port[i] < '0' || port[i] > '9') {
      return errs::fail(errs::Errorf("invalid port {} after host", util::Quote(port)));
    }
  }
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos ||
              static_cast<unsigned char>(c) >= 0x80;
    if (!ok) {
      return errs::fail(errs::Errorf("invalid character {} in host name", util::Quote(std::string(1, c))));
    }
  }
  return {};
}

}  // namespace

// hasQuery and hasFragment are kept apart from the text, so a present but empty query still gets
// its '?' back.
std::string URL::String() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += host + path;
  if (hasQuery) out += "?" + query;
  if (hasFragment) out += "#" + fragment;
  return out;
}

std::string URL::Redacted() const {
  return scheme + "://" + host + path;
}

std::string DisplayURL(std::string_view text) {
  if (auto parsed = ParseURL(text)) return parsed->Redacted();
  std::string_view rest = text.substr(0, text.find_first_of("?#"));
  std::string out;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    out = std::string(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
    const std::string_view authority = rest.substr(0, rest.find('/'));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  }
  out += rest;
  // Control bytes only need replacing on this path, because ParseURL refuses them outright.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

errs::Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return errs::fail(errs::Errorf("invalid control character in URL"));
    }
  }
  URL u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  // The first ':' ends the scheme and an empty scheme is an error. Any non-scheme byte before that
  // colon, as in "my path:x", is reported as a colon in a path segment.
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return errs::fail(errs::Errorf("missing protocol scheme"));
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(rest[i], i == 0))
      return errs::fail(errs::Errorf("first path segment in URL cannot contain colon"));
  }
  u.scheme = util::ToLower(rest.substr(0, colon));
  rest = rest.substr(colon + 1);
  // A scheme without "//" and an authority, such as "mailto:x", is refused.
  if (!util::StartsWith(rest, "//"))
    return errs::fail(errs::Errorf("missing \"//\" and host after the scheme"));
  rest = rest.substr(2);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  // The last '@' ends the userinfo, so an '@' inside a password stays in userinfo.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return errs::fail(errs::Errorf("missing host"));
  TRY(checkHost(authority));
  // Only the path's escapes are checked; the query and fragment are kept unchecked.
  TRY(checkEscapes(rest));
  u.host = std::string(authority);
  u.path = std::string(rest);
  return u;
}

// Example: base path "/v1/" and endpoint "../x/" join to "/v1/../x/". The segments "", "v1", "..",
// "x", "" reduce to [x], and the trailing slash of the endpoint gives "/x/".
URL JoinPath(URL base, std::string_view endpoint) {
  std::string joined = base.path + "/" + std::string(endpoint);
  std::vector<std::string_view> segs;
  std::string_view all = joined;
  std::size_t start = 0;
  // The loop runs while start <= size so that the last segment after the final '/' is read.
  // Setting start to end + 1 then passes size and ends the loop.
  while (start <= all.size()) {
    std::size_t end = all.find('/', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view seg = all.substr(start, end - start);
    // ".." drops the previous segment but never climbs above the root. Empty and "." segments
    // vanish, which also collapses doubled slashes.
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    start = end + 1;
  }
  std::string path;
  for (auto s : segs) path += "/" + std::string(s);
  // An empty result becomes "/", and a '/' at the end of the endpoint is kept at the end of the
  // path.
  if (path.empty() || (util::EndsWith(endpoint, "/"))) path += "/";
  base.path = path;
  return base;
}

std::string RedactQuery(std::string text, std::string_view rawURL) {
  auto replaceAll = [&](std::string_view needle, std::string_view with) {
    if (needle.empty()) return;
    // The search resumes after the inserted text, so a replacement that contains the needle is not
    // rescanned.
    for (std::size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + with.size())) {
      text.replace(pos, needle.size(), with);
    }
  };
  auto parsed = ParseURL(rawURL);
  if (parsed) {
    replaceAll(rawURL, parsed->Redacted());
    if (parsed->hasQuery) {
      replaceAll("?" + parsed->query, "");
      replaceAll(parsed->query, "");
    }
  } else if (auto q = rawURL.find('?'); q != std::string_view::npos) {
    replaceAll(rawURL.substr(q + 1), "");
  }
  return text;
}

}  // namespace tamrix::api
