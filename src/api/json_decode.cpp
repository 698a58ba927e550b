/*
 * Checks JSON answer bodies and takes them apart without building a tree. DecodeObject first runs
 * ValidateJSON, a SAX pass that enforces the nesting limit and honours the stop token; only then
 * does ObjectMembers slice the top-level object into raw key and value texts with light scanners
 * that rely on that validation instead of checking syntax. Each member goes to a callback, which
 * uses DecodeString or DecodeBool to set one field, as LoginResponse does.
 */
#include "api/json_decode.hpp"

#include <fmt/format.h>

#include "util/strings.hpp"

namespace tamrix::api::detail {

namespace {

using json = nlohmann::json;

// A SAX consumer that builds nothing: it only tracks the depth and keeps the parser's message.
class Validator final : public nlohmann::json_sax<json> {
 public:
  explicit Validator(std::stop_token stop) : stop_(std::move(stop)) {}
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return going(); }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    message = cleanMessage(ex.what());
    return false;
  }

  std::string message;
  // Tells ValidateJSON that a false return came from the stop token, not from bad input.
  bool stopped = false;

 private:
  // Every member passes here: a body of many members is where the time goes.
  bool going() {
    if (stop_.stop_requested()) {
      stopped = true;
      return false;
    }
    return true;
  }
  bool enter() {
    if (!going()) return false;
    // Objects and arrays share one count: nesting of exactly kMaxJSONDepth levels passes, one more
    // fails.
    if (++depth_ > kMaxJSONDepth) {
      message = fmt::format("JSON nesting deeper than {} levels", kMaxJSONDepth);
      return false;
    }
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  // "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing
  // value - invalid literal; last read: '...'" -> the part between the tag and "; last read",
  // which would otherwise quote the body (possibly a token).
  static std::string cleanMessage(std::string_view what) {
    // The tag is dropped only when the text starts with "[json.exception" and holds "] "; other
    // messages keep their start.
    if (auto close = what.find("] ");
        util::StartsWith(what, "[json.exception") && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    if (auto cut = what.find("; last read"); cut != std::string_view::npos) what = what.substr(0, cut);
    return std::string(what);
  }

  std::stop_token stop_;
  int depth_ = 0;
};

bool isWS(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skipWS(std::string_view s, std::size_t i) {
  while (i < s.size() && isWS(s[i])) ++i;
  return i;
}

// Index just past the string that starts at s[i] == '"'.
std::size_t endOfString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    // A backslash skips the next character, so an escaped quote does not end the string; with no
    // closing quote the end of s is returned.
    if (s[i] == '\\')
      ++i;
    else if (s[i] == '"')
      return i + 1;
  }
  return s.size();
}

}  // namespace

std::size_t ValueEnd(std::string_view s, std::size_t i) {
  // s[i] is read unchecked, so i must lie inside s.
  if (s[i] == '"') return endOfString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Both bracket kinds share one counter and brackets inside strings are skipped, which suffices
    // only for validated text: in [1,{"a":"]"}] the quoted "]" is skipped and the last "]"
    // returns.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = endOfString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isWS(s[i])) ++i;
  // For a scalar, i now stands on the comma, closing bracket or blank that ends it, such as the
  // comma after 12 in "12,".
  return i;
}

errs::error ValidateJSON(std::string_view body, std::stop_token stop) {
  Validator v(std::move(stop));
  bool ok = false;
  try {
    // The true argument makes the parse strict, so text after the first value, as in "{} x", is an
    // error.
    ok = json::sax_parse(body.begin(), body.end(), &v, json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return errs::error::plain(ex.what());
  }
  if (ok) return {};
  // A stop also ends the parse with false, so it is told apart here and reported as cancellation.
  if (v.stopped) return errs::error::canceled();
  return errs::error::plain(v.message.empty() ? "invalid JSON" : v.message);
}

std::string_view JSONKind(std::string_view raw) {
  std::size_t i = skipWS(raw, 0);
  // Only the first non-blank character is looked at, so anything unrecognised counts as a number
  // and blank text counts as null.
  if (i >= raw.size()) return "null";
  switch (raw[i]) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

std::vector<RawMember> ObjectMembers(std::string_view s) {
  std::vector<RawMember> out;
  std::size_t i = skipWS(s, 0);
  // Scanning stops at the first character that does not fit and returns the members found so far.
  if (i >= s.size() || s[i] != '{') return out;
  ++i;
  for (;;) {
    i = skipWS(s, i);
    if (i >= s.size() || s[i] != '"') return out;  // '}' or the end
    std::size_t keyEnd = endOfString(s, i);
    std::string key;
    try {
      // The quoted key is parsed as a JSON string so its escapes are undone before the callback
      // compares it.
      key = json::parse(s.substr(i, keyEnd - i)).get<std::string>();
    } catch (const std::exception&) {
      return out;  // cannot happen for a validated body
    }
    i = skipWS(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return out;
    i = skipWS(s, i + 1);
    if (i >= s.size()) return out;
    std::size_t valueEnd = ValueEnd(s, i);
    // Repeated keys each appear, in body order.
    out.push_back(RawMember{std::move(key), s.substr(i, valueEnd - i)});
    i = skipWS(s, valueEnd);
    if (i >= s.size() || s[i] != ',') return out;
    ++i;
  }
}

nlohmann::json ParseValue(std::string_view raw) {
  try {
    return json::parse(raw.begin(), raw.end());
  } catch (const std::exception&) {
    // Failing text gives JSON null instead of throwing.
    return nullptr;
  }
}

errs::error DecodeObject(std::string_view body, std::string_view record,
                         const std::function<errs::error(const RawMember&)>& member, std::stop_token stop) {
  if (auto e = ValidateJSON(body, stop)) return e;
  std::string_view kind = JSONKind(body);
  // A null body sets nothing and is no error.
  if (kind == "null") return {};
  if (kind != "object") return errs::Errorf("cannot decode {} into {}", kind, record);
  errs::error first;
  std::size_t visited = 0;
  for (const auto& m : ObjectMembers(body)) {
    // The stop token is checked only at members 4096, 8192 and so on, keeping it out of the
    // per-member work.
    if (++visited % 4096 == 0 && stop.stop_requested()) return errs::error::canceled();
    if (auto e = member(m); e && !first) first = e;
  }
  return first;
}

errs::error DecodeString(const RawMember& m, std::string& out) {
  std::string_view kind = JSONKind(m.raw);
  if (kind == "null") return {};
  if (kind != "string") return errs::Errorf("cannot decode {} into field {} of type string", kind, m.key);
  std::string_view raw = util::TrimSpace(m.raw);
  // Without a backslash there is nothing to unescape, so "abc" simply loses its quotes; otherwise
  // the value is fully parsed.
  if (raw.find('\\') == std::string_view::npos) {
    out = std::string(raw.substr(1, raw.size() - 2));  // validated: nothing to unescape
  } else {
    out = ParseValue(raw).get<std::string>();
  }
  return {};
}

errs::error DecodeBool(const RawMember& m, bool& out) {
  std::string_view kind = JSONKind(m.raw);
  if (kind == "null") return {};
  if (kind != "bool") return errs::Errorf("cannot decode {} into field {} of type bool", kind, m.key);
  // After validation a bool is only true or false, so comparing with "true" decides it.
  out = util::TrimSpace(m.raw) == "true";
  return {};
}

}  // namespace tamrix::api::detail
