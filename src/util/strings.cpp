/*
 * Implements the text helpers: quoting and escaping for terminals, logs and JSON, trimming, case
 * folding, fuzzy matching, and measuring UTF-8 text. Most of them rest on the private decodeRune,
 * which reads one code point and advances an index. On any invalid byte it returns -1 and advances
 * by exactly one byte, so every loop over it makes progress and handles each bad byte on its own.
 * The character classes (printable, combining, wide, space, disguising) are fixed code-point
 * ranges tested after decoding. The escapers compose: AppendJSONString may run text through
 * ValidUTF8, appendEscapedJSON and EscapeJSONControls, in that order.
 */
#include "util/strings.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace tamrix::util {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i. Invalid bytes give
// -1 and advance by one.
int32_t decodeRune(std::string_view s, std::size_t& i) {
  // Bytes below 0x80 are their own code point and take one byte, with no further checks.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // For c >= 0x80 the length is 2, 3, 4 or 0, so this rejects continuation bytes and 0xF8 and
  // above.
  const int len = static_cast<int>(Utf8SequenceLength(c));
  if (len < 2) {
    ++i;
    return -1;
  }
  // Mask example: len 2 keeps five bits (0x1F), len 3 four (0x0F), len 4 three (0x07); lead 0xC3
  // gives 0x03.
  int32_t cp = c & (0x7F >> len);  // the lead byte's payload bits
  // A sequence cut off by the end of the text fails as one bad byte, and the bytes after it are
  // then decoded on their own.
  if (i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Reject overlong forms, surrogates and out-of-range values.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    // Only the lead byte is consumed, so for an overlong C0 80 the 80 then fails separately as a
    // continuation byte.
    ++i;
    return -1;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

// Rejects C0, DEL, C1, the soft hyphen, U+2028..U+202E, U+2060..U+206F, the byte-order mark,
// U+FFF9..U+FFFB and the BMP private-use area; any other code point counts as printable.
bool isPrintableRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

// Code points CellWidth counts as zero cells: combining-mark blocks, U+200B..U+200D and the
// variation selectors U+FE00..U+FE0F.
bool isCombining(int32_t r) {
  return (r >= 0x0300 && r <= 0x036F) || (r >= 0x1AB0 && r <= 0x1AFF) || (r >= 0x1DC0 && r <= 0x1DFF) ||
         (r >= 0x20D0 && r <= 0x20FF) || (r >= 0xFE20 && r <= 0xFE2F) || r == 0x200B || r == 0x200C ||
         r == 0x200D || (r >= 0xFE00 && r <= 0xFE0F);
}

// Code points CellWidth counts as two cells; any code point outside these ranges counts one.
bool isWide(int32_t r) {
  return (r >= 0x1100 && r <= 0x115F) || (r >= 0x2E80 && r <= 0x303E) || (r >= 0x3041 && r <= 0x33FF) ||
         (r >= 0x3400 && r <= 0x4DBF) || (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0xA000 && r <= 0xA4CF) ||
         (r >= 0xAC00 && r <= 0xD7A3) || (r >= 0xF900 && r <= 0xFAFF) || (r >= 0xFE30 && r <= 0xFE4F) ||
         (r >= 0xFF00 && r <= 0xFF60) || (r >= 0xFFE0 && r <= 0xFFE6) || (r >= 0x1F300 && r <= 0x1F64F) ||
         (r >= 0x1F900 && r <= 0x1F9FF) || (r >= 0x20000 && r <= 0x3FFFD);
}

// White space for TrimUnicodeSpace; U+200B is outside U+2000..U+200A and is not space here.
bool isUnicodeSpace(int32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    int32_t r = decodeRune(s, i);
    if (r < 0) {
      // s[start] is the single byte decodeRune gave up on, since it advanced i by exactly one.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrintableRune(r)) {
      // Copies the bytes decodeRune just read instead of re-encoding r.
      out.append(s.substr(start, i - start));
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", r);
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
  }
  out.push_back('"');
  return out;
}

// Items are neither quoted nor escaped; an empty list gives "[]".
std::string ListV(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

// Bytes 0x80 and above are never space here.
static bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns a view into s, valid only while the caller's text lives.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// An invalid byte stops the leading trim and counts as non-space at the end, so it is never
// removed. Returns a copy, unlike TrimSpace.
std::string TrimUnicodeSpace(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  // Leading.
  while (begin < end) {
    std::size_t j = begin;
    int32_t r = decodeRune(s, j);
    if (r < 0 || !isUnicodeSpace(r)) break;
    begin = j;
  }
  // Trailing: walk forward and remember the end of the last non-space rune.
  std::size_t lastNonSpaceEnd = begin;
  std::size_t i = begin;
  while (i < end) {
    int32_t r = decodeRune(s, i);
    // Example: "a", NBSP, blank: after 'a' lastNonSpaceEnd is 1 and the two spaces leave it there,
    // giving "a"; all-space text gives "".
    if (r < 0 || !isUnicodeSpace(r)) lastNonSpaceEnd = i;
  }
  return std::string(s.substr(begin, lastNonSpaceEnd - begin));
}

// Matches single bytes, so a multi-byte character in set removes its bytes one by one.
std::string_view TrimRight(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The unsigned char cast keeps bytes 0x80 and above from reaching std::tolower as negative values;
// the mapping follows the current C locale.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// False for different byte lengths; otherwise compares byte by byte, folded as ToLower folds.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Two-row dynamic programme: prev holds the distances from a's first i-1 bytes to each prefix of
// b, and cur the row for i. It works on bytes, so a multi-byte character costs several edits.
// Example: "hepl" and "help" give 2.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      // Deletion, insertion, or the diagonal step, which is free on a case-insensitive match.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (same ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  // The last swap left the final row in prev; with a empty it is still 0..|b|, giving |b|.
  return prev[b.size()];
}

// An empty word matches only candidates of at most two bytes, because the prefix test is skipped
// for it.
std::vector<std::string> CloseMatches(std::string_view word, const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  const std::string lower = ToLower(word);
  for (const auto& c : candidates) {
    // Example: word "stat" matches "start" (one insertion) and "Status" (prefix, case ignored).
    if (EditDistance(c, word) <= 2 || (!lower.empty() && ToLower(c).starts_with(lower))) out.push_back(c);
  }
  return out;
}

// The trailing ". " lets a further sentence follow: ["sync", "ssh"] gives "Did you mean this?
// sync, ssh. ".
std::string DidYouMean(const std::vector<std::string>& close) {
  if (close.empty()) return "";
  std::string out = "Did you mean this? ";
  for (std::size_t i = 0; i < close.size(); ++i) out += (i ? ", " : "") + close[i];
  return out + ". ";
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

// Every separator ends a field: "a,,b" gives a, "", b; a trailing separator adds an empty field;
// "" gives one empty field. The result is never empty.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Invalid bytes are skipped, and C1 controls (U+0080..U+009F) are not reported.
bool HasControlChar(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    int32_t r = decodeRune(s, i);
    if (r >= 0 && (r < 32 || r == 127)) return true;
  }
  return false;
}

// Bytes 0x80 and above fail whether char is signed (negative) or unsigned (above 0x7e).
bool IsVisibleASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

namespace {

// Characters from outside that a terminal or a log viewer would obey rather than show: C1 controls
// (U+009B alone is a CSI on some terminals), the bidirectional embeddings, overrides and isolates
// (they reorder what follows on the line), and the line and paragraph separators (line breaks to
// some viewers and to JavaScript).
bool isDisguisingRune(int32_t r) {
  return (r >= 0x80 && r <= 0x9F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  const std::string s = ValidUTF8(text);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const int32_t r = decodeRune(s, i);  // valid: ValidUTF8 replaced every bad byte
    if (r == '\n')
      out += "\\n";
    else if (r == '\t')
      out += "\\t";
    else if (r == '\r')
      out += "\\r";
    else if (r < 0x20 || r == 0x7f)
      out += fmt::format("\\x{:02x}", r);
    else if (isDisguisingRune(r))
      out += fmt::format("\\u{:04x}", r);
    else
      out.append(s, start, i - start);
  }
  return out;
}

std::string EscapeJSONControls(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    const std::size_t start = i;
    const int32_t r = decodeRune(json, i);
    if (r == 0x7f || (r >= 0 && isDisguisingRune(r))) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out.append(json, start, i - start);
    }
  }
  return out;
}

// Each invalid byte becomes its own U+FFFD (EF BF BD), so a three-byte sequence cut after two
// bytes gives two replacements.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    int32_t r = decodeRune(s, i);
    if (r < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

namespace {

// `s` as a JSON string: quotes, backslash and C0 controls escaped; every other byte as it is.
void appendEscapedJSON(std::string& out, std::string_view s) {
  // run marks the first byte not yet copied. Plain bytes are skipped and appended in one piece
  // when an escape or the end comes. Example: a"b copies "a", writes \" and then copies "b".
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes 0x80 and above pass here unchanged; only C0, the quote and the backslash stop a run.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += fmt::format("\\u{:04x}", c);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  // Text beyond ASCII (or with DEL) takes the careful path; plain text is copied in runs.
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x7f; })) {
    std::string escaped;
    appendEscapedJSON(escaped, ValidUTF8(s));
    out += EscapeJSONControls(escaped);
    return;
  }
  appendEscapedJSON(out, s);
}

// Each invalid byte counts one: E2 80 counts two.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    decodeRune(s, i);
    ++n;
  }
  return n;
}

// Reads only the lead byte; 0xF5..0xF7 still give 4, and decodeRune then rejects the value as
// above U+10FFFF.
std::size_t Utf8SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// Example: ESC [ 3 1 m stops at the final byte 'm' (index 4) and returns 5; ESC [ 3 1 has no final
// byte and returns 4, the whole text.
std::size_t CsiLength(std::string_view s) {
  if (s.size() < 2 || s[0] != '\x1b' || s[1] != '[') return 0;
  std::size_t n = 2;
  while (n < s.size() && !(s[n] >= '@' && s[n] <= '~')) ++n;
  return n < s.size() ? n + 1 : n;
}

// Escape sequences, controls and combining marks count zero, wide runes two, and everything else,
// each undecodable byte included, one. Example: two CJK ideographs wrapped in colour escapes
// measure 4.
std::size_t CellWidth(std::string_view s) {
  std::size_t w = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // Skip ANSI escape sequences (CSI ... letter) so styled text measures as its visible part.
    if (std::size_t esc = CsiLength(s.substr(i)); esc > 0) {
      i += esc;
      continue;
    }
    int32_t r = decodeRune(s, i);
    const bool zeroWidth = r >= 0 && (r < 32 || r == 127 || isCombining(r));
    if (!zeroWidth) w += r >= 0 && isWide(r) ? 2 : 1;  // an undecodable byte shows as one cell
  }
  return w;
}

// Null or zero length returns before the call, so callers may pass an empty buffer's data().
void SecureZero(void* p, std::size_t n) {
  if (!p || n == 0) return;
  // glibc's explicit_bzero is memset that the compiler may not drop as a dead store; it runs at
  // memset's speed, which matters because every freed block of the binary passes through here.
  ::explicit_bzero(p, n);
}

}  // namespace tamrix::util
