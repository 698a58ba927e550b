/*
 * Splits a multipart/form-data body into named parts. MultipartBoundary reads the boundary from
 * the content type with ParseHeaderParams. ParseMultipart then walks the body from delimiter to
 * delimiter and hands each part's raw bytes to ParsePart, which separates headers from data and
 * reads Content-Disposition with the same parameter parser. Any malformed step fails the whole
 * parse, so no partial list is returned.
 */
#include "multipart.hpp"

#include "util/strings.hpp"

namespace tamrix::sim {

namespace {

// Reads a parameter value at `pos` (token or quoted string with backslash escapes) and moves
// `pos` past it.
std::string ReadParamValue(std::string_view s, std::size_t& pos) {
  std::string out;
  if (pos < s.size() && s[pos] == '"') {
    for (++pos; pos < s.size() && s[pos] != '"'; ++pos) {
      // A backslash makes the next character literal, so the quoted value `"a\"b"` yields a"b.
      if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
      out.push_back(s[pos]);
    }
    if (pos < s.size()) ++pos;  // closing quote
    return out;
  }
  while (pos < s.size() && s[pos] != ';') out.push_back(s[pos++]);
  return std::string(util::TrimSpace(out));
}

struct HeaderParams {
  std::string value;  // the part before the first ";"
  std::vector<std::pair<std::string, std::string>> params;
};

// Splits a header value such as `form-data; name="x"; filename="y"` into value and parameters.
HeaderParams ParseHeaderParams(std::string_view s) {
  HeaderParams out;
  std::size_t pos = s.find(';');
  // The main value and the parameter keys are lowercased, but parameter values keep their case.
  // With no ";" the whole string is the value and the loop does not run.
  out.value = util::ToLower(util::TrimSpace(s.substr(0, pos)));
  while (pos != std::string_view::npos && pos < s.size()) {
    ++pos;  // past ";"
    while (pos < s.size() && s[pos] == ' ') ++pos;
    std::size_t eq = s.find('=', pos);
    // A parameter without "=" ends the parse, and the parameters read before it are kept.
    if (eq == std::string_view::npos) break;
    std::string key = util::ToLower(util::TrimSpace(s.substr(pos, eq - pos)));
    pos = eq + 1;
    out.params.emplace_back(key, ReadParamValue(s, pos));
    // Skips any characters left after a quoted value up to the next ";".
    pos = s.find(';', pos);
  }
  return out;
}

// The first match wins for duplicate keys. Keys are stored lowercased, so callers pass lowercase
// names.
const std::string* FindParam(const HeaderParams& h, std::string_view key) {
  for (const auto& [k, v] : h.params) {
    if (k == key) return &v;
  }
  return nullptr;
}

errs::Result<FormPart> ParsePart(std::string_view raw) {
  // The first blank line ends the headers, and everything after it is the data, untrimmed.
  std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return errs::fail(errs::Errorf("part without header end"));
  FormPart part;
  part.data = std::string(raw.substr(headEnd + 4));
  bool named = false;
  // Splits on "\n" and strips "\r", so headers ending in a bare LF are accepted too. Lines without
  // a colon are ignored.
  for (const auto& line : util::Split(raw.substr(0, headEnd), '\n')) {
    std::string_view l = util::TrimRight(line, "\r");
    std::size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = util::TrimSpace(l.substr(0, colon));
    std::string_view value = util::TrimSpace(l.substr(colon + 1));
    if (util::EqualFold(key, "Content-Type")) {
      part.contentType = std::string(value);
    } else if (util::EqualFold(key, "Content-Disposition")) {
      HeaderParams h = ParseHeaderParams(value);
      // The value was lowercased, so "Form-Data" passes.
      if (h.value != "form-data") return errs::fail(errs::Errorf("part disposition is not form-data"));
      if (const auto* n = FindParam(h, "name")) {
        part.name = *n;
        named = true;
      }
      if (const auto* f = FindParam(h, "filename")) part.filename = *f;
    }
  }
  // The name is required, but `name=""` still counts as named.
  if (!named) return errs::fail(errs::Errorf("part without a name"));
  return part;
}

}  // namespace

std::string MultipartBoundary(std::string_view contentType) {
  HeaderParams h = ParseHeaderParams(contentType);
  if (h.value != "multipart/form-data") return {};
  const auto* b = FindParam(h, "boundary");
  return b ? *b : std::string();
}

errs::Result<std::vector<FormPart>> ParseMultipart(std::string_view boundary, std::string_view body) {
  if (boundary.empty()) return errs::fail(errs::Errorf("missing multipart boundary"));
  const std::string delim = "--" + std::string(boundary);
  // The CRLF before each delimiter belongs to the delimiter, not to the part's data.
  const std::string next = "\r\n" + delim;
  if (!body.starts_with(delim)) return errs::fail(errs::Errorf("body does not start with the boundary"));
  std::vector<FormPart> parts;
  std::size_t pos = delim.size();
  for (;;) {
    // Example: boundary "b" and body "--b\r\nH\r\n\r\nD\r\n--b--". The part is "H\r\n\r\nD", then
    // "--" ends the parse. A body of just "--b--" gives an empty list, and bytes after the closing
    // delimiter are ignored.
    if (body.substr(pos).starts_with("--")) return parts;  // closing delimiter
    if (!body.substr(pos).starts_with("\r\n")) return errs::fail(errs::Errorf("malformed boundary line"));
    pos += 2;
    std::size_t end = body.find(next, pos);
    if (end == std::string_view::npos) return errs::fail(errs::Errorf("missing closing boundary"));
    TRY_ASSIGN(FormPart part, ParsePart(body.substr(pos, end - pos)));
    parts.push_back(std::move(part));
    // pos lands right after the delimiter, where "--" or "\r\n" must follow.
    pos = end + next.size();
  }
}

}  // namespace tamrix::sim
