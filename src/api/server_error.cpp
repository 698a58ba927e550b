#include "api/server_error.hpp"

#include <cstdint>

#include "api/json_decode.hpp"
#include "util/strings.hpp"

namespace tamrix::api {

namespace {

using detail::JSONKind;
using detail::RawMember;

bool isRegexSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `text` holds the words in order, compared ignoring ASCII case, with runs of white space
// between them (at least one blank when `needGap`). This is what the rules' patterns say
// (document\s*number, verification\s+document\s+not\s+found); a backtracking regular-expression
// engine would recurse once per blank, so a long run of them in a gateway answer could exhaust
// the stack.
bool containsPhrase(std::string_view text, std::initializer_list<std::string_view> words, bool needGap) {
  for (std::size_t start = 0; start < text.size(); ++start) {
    std::size_t i = start;
    bool first = true;
    bool match = true;
    for (std::string_view w : words) {
      if (!first) {
        std::size_t j = i;
        while (j < text.size() && isRegexSpace(text[j])) ++j;
        if (needGap && j == i) {
          match = false;
          break;
        }
        i = j;
      }
      first = false;
      if (text.size() - i < w.size()) {
        match = false;
        break;
      }
      for (std::size_t k = 0; k < w.size() && match; ++k) match = asciiLower(text[i + k]) == w[k];
      if (!match) break;
      i += w.size();
    }
    if (match) return true;
  }
  return false;
}

struct FriendlyRule {
  bool (*key)(std::string_view);
  bool (*message)(std::string_view);
  std::string_view text;
};

constexpr FriendlyRule kFriendlyRules[] = {
    {[](std::string_view k) {
       return containsPhrase(k, {"document", "number"}, false);
     },
     [](std::string_view m) {
       return containsPhrase(m, {"verification", "document", "not", "found"}, true);
     },
     "The document number you entered is not valid. Please contact Tamrix partner support."},
};

// An integer member; anything else (fraction, exponent, out of range, another type) leaves it.
void decodeInt(const RawMember& m, int& out) {
  if (JSONKind(m.raw) != "number") return;
  auto v = detail::ParseValue(m.raw);
  if (v.is_number_integer() && v.get<long long>() >= INT32_MIN && v.get<long long>() <= INT32_MAX) {
    out = static_cast<int>(v.get<long long>());
  }
}

// "errors": an object of lists of texts. A list of the wrong type stays as an empty entry and a
// non-text element as an empty message, so the rest of the body still counts.
void decodeErrors(const RawMember& m, std::map<std::string, std::vector<std::string>>& out) {
  if (JSONKind(m.raw) != "object") return;
  std::map<std::string, std::vector<std::string>> errors;
  for (const auto& entry : detail::ObjectMembers(m.raw)) {
    std::vector<std::string>& list = errors[entry.key];
    list.clear();
    if (JSONKind(entry.raw) != "array") continue;
    for (const auto& item : detail::ParseValue(entry.raw)) {
      list.push_back(item.is_string() ? item.get<std::string>() : std::string());
    }
  }
  out = std::move(errors);
}

// `body` with every byte that is not part of valid UTF-8 written as the JSON text "\\xNN", so that
// an answer in another encoding still decodes, with those bytes shown escaped.
std::string escapeInvalidUTF8(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    const auto lead = static_cast<unsigned char>(body[i]);
    const std::size_t n = util::Utf8SequenceLength(lead);
    if (n == 1) {
      out += body[i++];
      continue;
    }
    if (n > 1 && i + n <= body.size()) {
      const std::string_view seq = body.substr(i, n);
      if (util::ValidUTF8(seq) == seq) {
        out += seq;
        i += n;
        continue;
      }
    }
    out += fmt::format("\\\\x{:02x}", lead);
    ++i;
  }
  return out;
}

}  // namespace

ServerError ServerError::Decode(int status, std::string_view body) {
  ServerError se;
  se.StatusCode = status;
  std::string escaped;
  if (util::ValidUTF8(body) != body) {
    escaped = escapeInvalidUTF8(body);
    body = escaped;
  }
  // Failures only leave fields empty: a broken error body must never hide the status.
  (void)detail::DecodeObject(body, "ServerError", [&se](const RawMember& m) -> errs::error {
    std::string* text = nullptr;
    if (util::EqualFold(m.key, "title"))
      text = &se.Title;
    else if (util::EqualFold(m.key, "type"))
      text = &se.Type;
    else if (util::EqualFold(m.key, "detail"))
      text = &se.Detail;
    else if (util::EqualFold(m.key, "message"))
      text = &se.Message;
    else if (util::EqualFold(m.key, "error"))
      text = &se.ErrMsg;
    else if (util::EqualFold(m.key, "status"))
      decodeInt(m, se.Status);
    else if (util::EqualFold(m.key, "errors"))
      decodeErrors(m, se.Errors);
    if (text) (void)detail::DecodeString(m, *text);
    return {};
  });
  return se;
}

std::string ServerError::HumanMessage() const {
  std::string out = Heading();
  for (const auto& line : FieldLines()) {
    out += errs::kItemPrefix;
    out += line;
  }
  return out;
}

std::string ServerError::Heading() const {
  if (std::string friendly = friendlyServerErrorMessage(this); !friendly.empty()) return friendly;
  if (!Errors.empty()) return Title;
  for (const std::string* s : {&Detail, &Message, &ErrMsg, &Title}) {
    if (!s->empty()) return *s;
  }
  return "(no body)";
}

std::vector<std::string> ServerError::FieldLines() const {
  std::vector<std::string> out;
  if (!friendlyServerErrorMessage(this).empty()) return out;
  for (const auto& [key, messages] : Errors) {  // std::map: ascending byte order
    for (const auto& msg : messages) {
      std::string line = key;
      line += ": ";
      line += msg;
      out.push_back(std::move(line));
    }
  }
  return out;
}

std::string friendlyServerErrorMessage(const ServerError* se) {
  if (se == nullptr) return "";
  for (const auto& [key, messages] : se->Errors) {
    for (const auto& msg : messages) {
      for (const auto& rule : kFriendlyRules) {
        if (rule.key(key) && rule.message(msg)) {
          return std::string(rule.text);
        }
      }
    }
  }
  return "";
}

errs::Code errCodeForStatus(int status) {
  switch (status) {
    case 400:
      return errs::Code::BadRequest;
    case 401:
      return errs::Code::Unauthorized;
    case 403:
      return errs::Code::Forbidden;
    case 404:
      return errs::Code::NotFound;
    case 409:
      return errs::Code::Conflict;
    case 415:
      return errs::Code::UnsupportedMediaType;
    case 422:
      return errs::Code::UnprocessableEntity;
    default:
      return status >= 500 ? errs::Code::ServerError : errs::Code::HttpError;
  }
}

errs::error readJSONOrServerError(std::string_view method, std::string_view path, int status,
                                  std::string_view body, std::string_view requestID,
                                  const JSONTarget& target) {
  if (status >= 200 && status <= 299) {
    if (target && !body.empty()) {
      if (errs::error e = target(body)) {
        return errs::ServerErrorf("decode {} {} response: {}", method, path, e.text());
      }
    }
    return {};
  }
  ServerError se = ServerError::Decode(status, body);
  auto rec = std::make_shared<errs::Error>();
  if (status == 401 || status == 403) {
    rec->Cat = errs::CatAuth;
    rec->Hint = std::string(status == 401 ? kUnauthorizedHint : kForbiddenHint);
  } else {
    rec->Cat = status >= 500 ? errs::CatServer : errs::CatClient;
  }
  rec->Code = errCodeForStatus(status);
  rec->Message = fmt::format("{} {} -> {}: {}", method, path, status, se.Heading());
  rec->Items = se.FieldLines();
  rec->HTTPStatus = status;
  rec->RequestID = std::string(requestID);
  return errs::ErrorPtr(std::move(rec));
}

errs::error RedactSecrets(errs::error e, std::initializer_list<std::string_view> secrets) {
  const errs::Error* rec = e.record();
  if (rec == nullptr) return e;
  // The request line before the first ": " ("PATCH /path -> 400: ", "POST https://host/path: ") is
  // our own text and holds no secret; a short secret must not mangle it ("PA[REDACTED]CH").
  const std::vector<std::string> list(secrets.begin(), secrets.end());
  const std::string& in = rec->Message;
  const std::size_t colon = in.find(": ");
  const std::size_t from = colon == std::string::npos ? 0 : colon + 2;
  auto copy = std::make_shared<errs::Error>(*rec);
  copy->Message = in.substr(0, from) + ScrubSecrets(std::string_view(in).substr(from), list);
  bool changed = copy->Message != in;
  for (auto& item : copy->Items) {
    std::string scrubbed = ScrubSecrets(item, list);
    if (scrubbed == item) continue;
    item = std::move(scrubbed);
    changed = true;
  }
  if (!changed) return e;
  return errs::ErrorPtr(std::move(copy));
}

}  // namespace tamrix::api
