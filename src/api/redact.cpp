#include "api/redact.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace tamrix::api {

namespace {

// How often (in bytes of text) a long search looks at the stop request.
constexpr std::size_t kStopCheckStride = std::size_t{64} << 10;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the hex digits text[at, at+n), or nullopt.
std::optional<std::uint32_t> hexAt(std::string_view text, std::size_t at, std::size_t n) {
  if (at + n > text.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const int d = hexValue(text[at + k]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

// `s` with every %XX decoded (and "+" read as a blank when `plusIsBlank`); nullopt when it holds
// no escape at all or a "%" that starts none.
std::optional<std::string> percentDecoded(std::string_view s, bool plusIsBlank) {
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      auto v = hexAt(s, i + 1, 2);
      if (!v) return std::nullopt;
      out.push_back(static_cast<char>(*v));
      i += 2;
      changed = true;
    } else if (s[i] == '+' && plusIsBlank) {
      out.push_back(' ');
      changed = true;
    } else {
      out.push_back(s[i]);
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

// The forms searched for: each secret and its percent-decoded forms, long enough ones only.
std::vector<std::string> searchedForms(const std::vector<std::string>& secrets) {
  std::vector<std::string> out;
  auto add = [&out](std::string s) {
    if (s.size() >= kMinRedactedSecretLength && std::find(out.begin(), out.end(), s) == out.end()) {
      out.push_back(std::move(s));
    }
  };
  for (const std::string& s : secrets) {
    if (s.size() < kMinRedactedSecretLength) continue;
    add(s);
    for (bool plusIsBlank : {false, true}) {
      if (auto d = percentDecoded(s, plusIsBlank)) add(std::move(*d));
    }
  }
  return out;
}

// One way the text at some position spells the next bytes of a secret: how many text bytes it
// takes and the (up to four) bytes they decode to.
struct Step {
  std::size_t textLen = 0;
  std::array<char, 4> bytes{};
  std::size_t n = 0;

  std::string_view decoded() const { return {bytes.data(), n}; }
};

Step byteStep(std::size_t textLen, char c) {
  Step s;
  s.textLen = textLen;
  s.bytes[0] = c;
  s.n = 1;
  return s;
}

Step codePointStep(std::size_t textLen, std::uint32_t cp) {
  Step s;
  s.textLen = textLen;
  auto put = [&s](std::uint32_t b) { s.bytes[s.n++] = static_cast<char>(b); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
  return s;
}

// The decoding of the text at `j` other than the byte itself: %XX, "+" as a blank or a JSON
// escape; nullopt when none applies.
std::optional<Step> encodedStep(std::string_view t, std::size_t j) {
  if (t[j] == '%') {
    if (auto v = hexAt(t, j + 1, 2)) return byteStep(3, static_cast<char>(*v));
  } else if (t[j] == '+') {
    return byteStep(1, ' ');
  } else if (t[j] == '\\' && j + 1 < t.size()) {
    static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
    if (auto k = kFrom.find(t[j + 1]); k != std::string_view::npos) return byteStep(2, kTo[k]);
    if (t[j + 1] == 'u') {
      if (auto cp = hexAt(t, j + 2, 4)) {
        if (*cp >= 0xD800 && *cp <= 0xDBFF && t.substr(j + 6, 2) == "\\u") {
          if (auto lo = hexAt(t, j + 8, 4); lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
            return codePointStep(12, 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00));
          }
        }
        return codePointStep(6, *cp);
      }
    }
  }
  return std::nullopt;
}

// Whether the text at `j` can start a stretch that reads as `secret`.
bool mayStart(char c, std::string_view secret) {
  return c == secret.front() || c == '%' || c == '\\' || (c == '+' && secret.front() == ' ');
}

// The end of the longest stretch of `t` from `at` that reads as `secret`, or `at` for none. The
// few positions where two readings both go on ("%25" for a "%" of the secret) are explored
// depth first within a budget that a real text never reaches, so a hostile text costs a bounded
// number of steps at each position.
// `todo` is scratch space, kept by the caller so a long text costs no allocation per position.
std::size_t matchEnd(std::string_view t, std::size_t at, std::string_view secret,
                     std::vector<std::pair<std::size_t, std::size_t>>& todo) {
  std::size_t best = at;
  std::size_t budget = 4 * secret.size() + 64;
  todo.assign(1, {0, at});  // (position in the secret, position in the text)
  while (!todo.empty() && budget > 0) {
    --budget;
    auto [k, j] = todo.back();
    todo.pop_back();
    if (k == secret.size()) {
      best = std::max(best, j);
      continue;
    }
    if (j >= t.size()) continue;
    if (t[j] == secret[k]) todo.emplace_back(k + 1, j + 1);
    if (auto s = encodedStep(t, j); s && secret.substr(k, s->n) == s->decoded()) {
      todo.emplace_back(k + s->n, j + s->textLen);
    }
  }
  return best;
}

}  // namespace

std::string ScrubSecrets(std::string_view text, const std::vector<std::string>& secrets,
                         std::stop_token stop) {
  const std::vector<std::string> forms = searchedForms(secrets);
  if (forms.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // The bytes a stretch can start with, so the text between candidates is copied in one go.
  std::array<bool, 256> starts{};
  for (const std::string& f : forms) {
    for (char c : {f.front(), '%', '\\', f.front() == ' ' ? '+' : f.front()})
      starts[static_cast<unsigned char>(c)] = true;
  }
  std::size_t nextCheck = kStopCheckStride;
  std::vector<std::pair<std::size_t, std::size_t>> todo;
  // One left-to-right pass, longest match first, so a marker is never searched again.
  for (std::size_t i = 0; i < text.size();) {
    if (i >= nextCheck) {
      if (stop.stop_requested()) return out;
      nextCheck = i + kStopCheckStride;
    }
    if (!starts[static_cast<unsigned char>(text[i])]) {
      const std::size_t from = i;
      const std::size_t until = std::min(text.size(), nextCheck);
      while (i < until && !starts[static_cast<unsigned char>(text[i])]) ++i;
      out.append(text, from, i - from);
      continue;
    }
    std::size_t end = i;
    for (const std::string& f : forms) {
      if (mayStart(text[i], f)) end = std::max(end, matchEnd(text, i, f, todo));
    }
    if (end == i) {
      out.push_back(text[i++]);
      continue;
    }
    out += kRedacted;
    i = end;
  }
  return out;
}

}  // namespace tamrix::api
