#include "config/yaml_util.hpp"

#include <array>
#include <exception>
#include <istream>
#include <streambuf>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/strings.hpp"

namespace tamrix::config {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

errs::error tooDeep(int maxDepth, std::size_t line) {
  return errs::Errorf("YAML nested deeper than {} levels (line {})", maxDepth, line);
}

// Walks the text line by line and keeps an upper estimate of the nesting the parser will see.
// Quoted scalars and block scalars are skipped so that brackets inside them do not count. The
// estimate only has to be good enough to turn away absurd documents with a clear message; the
// parser's own recursion guard and the graph check after parsing are the backstops.
class NestingScanner {
 public:
  explicit NestingScanner(int maxDepth) : max_(maxDepth) {}

  errs::Result<void> run(std::string_view text) {
    std::size_t lineNo = 0;
    while (!text.empty() || lineNo == 0) {
      ++lineNo;
      auto nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      TRY(scanLine(line, lineNo));
      if (text.empty()) break;
    }
    return {};
  }

 private:
  static int leadingSpaces(std::string_view line) {
    int n = 0;
    while (static_cast<std::size_t>(n) < line.size() && line[static_cast<std::size_t>(n)] == ' ') ++n;
    return n;
  }

  // Inside a block scalar ("|" or ">"): true when the line still belongs to it.
  bool blockScalarContinues(std::string_view line) {
    int spaces = leadingSpaces(line);
    if (static_cast<std::size_t>(spaces) == line.size()) return true;  // blank lines belong to it
    if (scalarIndent_ < 0 && spaces >= scalarMin_) scalarIndent_ = spaces;
    if (scalarIndent_ >= 0 && spaces >= scalarIndent_) return true;
    scalarMin_ = scalarIndent_ = -1;
    return false;
  }

  errs::Result<void> check(std::size_t lineNo, int lineIndicators) const {
    int depth = static_cast<int>(indents_.size()) + lineIndicators + flow_;
    if (depth > max_) return errs::fail(tooDeep(max_, lineNo));
    return {};
  }

  errs::Result<void> scanLine(std::string_view line, std::size_t lineNo) {
    if (scalarMin_ >= 0 && blockScalarContinues(line)) return {};
    std::size_t i = 0;
    int nodeCol = 0;  // column where the latest block node on this line began
    if (quote_ == 0 && flow_ == 0) {
      int spaces = leadingSpaces(line);
      std::string_view rest = line.substr(static_cast<std::size_t>(spaces));
      if (rest.empty() || rest[0] == '#' || (spaces == 0 && rest[0] == '%')) return {};
      if (spaces == 0 && (rest.starts_with("---") || rest.starts_with("...")) &&
          (rest.size() == 3 || isBlank(rest[3]))) {
        indents_.clear();
        i = 3;
      } else {
        while (!indents_.empty() && indents_.back() > spaces) indents_.pop_back();
        if (indents_.empty() || indents_.back() < spaces) indents_.push_back(spaces);
        i = static_cast<std::size_t>(spaces);
      }
      nodeCol = spaces;
      expectNode_ = true;
    }
    int indicators = 0;
    bool afterQuoted = false;
    bool markNodeCol = false;
    TRY(check(lineNo, indicators));
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (quote_ == '"') {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          quote_ = 0;
          expectNode_ = false;
          afterQuoted = true;
        }
        continue;
      }
      if (quote_ == '\'') {
        if (c == '\'') {
          if (i + 1 < line.size() && line[i + 1] == '\'') {
            ++i;
          } else {
            quote_ = 0;
            expectNode_ = false;
            afterQuoted = true;
          }
        }
        continue;
      }
      if (isBlank(c)) continue;
      if (c == '#' && (i == 0 || isBlank(line[i - 1]))) break;
      if (markNodeCol) {
        nodeCol = static_cast<int>(i);
        markNodeCol = false;
      }
      bool wasAfterQuoted = std::exchange(afterQuoted, false);
      bool nextBlank = i + 1 >= line.size() || isBlank(line[i + 1]);
      if (expectNode_ && (c == '"' || c == '\'')) {
        quote_ = c;
        continue;
      }
      if (c == '[' || c == '{') {
        if (flow_ > 0 || expectNode_) {
          ++flow_;
          expectNode_ = true;
          TRY(check(lineNo, indicators));
        } else {
          expectNode_ = false;
        }
        continue;
      }
      if (flow_ > 0 && (c == ']' || c == '}')) {
        --flow_;
        expectNode_ = false;
        continue;
      }
      if (flow_ > 0 && c == ',') {
        expectNode_ = true;
        continue;
      }
      bool indicator = (c == ':' && (nextBlank || (flow_ > 0 && wasAfterQuoted))) ||
                       (c == '?' && nextBlank && expectNode_) ||
                       (c == '-' && nextBlank && expectNode_ && flow_ == 0);
      if (indicator) {
        if (flow_ == 0) {
          ++indicators;
          TRY(check(lineNo, indicators));
          if (c != ':') markNodeCol = true;
        }
        expectNode_ = true;
        continue;
      }
      if (flow_ == 0 && expectNode_ && (c == '|' || c == '>')) {
        // A block scalar: its lines are text, however they look.
        scalarMin_ = nodeCol + 1;
        scalarIndent_ = -1;
        return {};
      }
      if (expectNode_ && (c == '&' || c == '!')) {
        // An anchor or tag stands before the node it names; skip it.
        while (i + 1 < line.size() && !isBlank(line[i + 1])) ++i;
        continue;
      }
      expectNode_ = false;
    }
    return {};
  }

  int max_;
  int flow_ = 0;
  char quote_ = 0;
  bool expectNode_ = true;
  std::vector<int> indents_;
  int scalarMin_ = -1;
  int scalarIndent_ = -1;
};

// The text as the parser's input stream, read in place (YAML::Load of a string copies it twice).
class TextBuffer : public std::streambuf {
 public:
  explicit TextBuffer(std::string_view text) {
    // Only the get area is set: nothing is ever written through these pointers.
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

// Walks the parsed graph without recursion. Aliases share nodes, so a document can be cyclic or
// expand far beyond its size; both are refused here.
errs::Result<void> checkGraph(const YAML::Node& root) {
  struct Item {
    YAML::Node node;
    int depth;
  };
  std::vector<Item> stack;
  stack.push_back({root, 0});
  std::size_t count = 0;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (++count > kMaxYAMLNodes) {
      return errs::fail(errs::Errorf("YAML document expands to more than {} values", kMaxYAMLNodes));
    }
    if (item.depth > kMaxYAMLDepth) {
      return errs::fail(errs::Errorf("YAML nested deeper than {} levels (through aliases)", kMaxYAMLDepth));
    }
    if (item.node.IsSequence()) {
      for (const auto& child : item.node) stack.push_back({child, item.depth + 1});
    } else if (item.node.IsMap()) {
      for (const auto& kv : item.node) {
        stack.push_back({kv.first, item.depth + 1});
        stack.push_back({kv.second, item.depth + 1});
      }
    }
  }
  return {};
}

bool allOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool isOctal(char c) {
  return c >= '0' && c <= '7';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isCoreInt(std::string_view s) {
  if (s.starts_with("0o")) return allOf(s.substr(2), isOctal);
  if (s.starts_with("0x")) return allOf(s.substr(2), isHex);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return allOf(s, isDigit);
}

bool isCoreFloat(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i - start;
  };
  std::size_t intDigits = digits();
  std::size_t fracDigits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fracDigits = digits();
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Words that older YAML readers take for booleans.
constexpr std::array<std::string_view, 16> kOldBools = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
                                                        "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};

bool needsQuotes(std::string_view s) {
  if (s.empty() || ReadsAsNonText(s)) return true;
  constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return true;
  if (isBlank(s.front()) || isBlank(s.back()) || s.back() == ':') return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return true;  // C1
    if ((b == 0xE2 || b == 0xEF) &&
        (s.substr(i).starts_with("\xE2\x80\xA8") || s.substr(i).starts_with("\xE2\x80\xA9") ||
         s.substr(i).starts_with("\xEF\xBB\xBF")))
      return true;
  }
  return false;
}

std::string doubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    switch (s[i]) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\x{:02X}", b);
    } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[++i]));
    } else if (b == 0xE2 &&
               (s.substr(i).starts_with("\xE2\x80\xA8") || s.substr(i).starts_with("\xE2\x80\xA9"))) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (b == 0xEF && s.substr(i).starts_with("\xEF\xBB\xBF")) {
      out += "\\uFEFF";
      i += 2;
    } else {
      out += s[i];
    }
  }
  out += '"';
  return out;
}

}  // namespace

errs::Result<void> CheckYAMLNesting(std::string_view text, int maxDepth) {
  return NestingScanner(maxDepth).run(text);
}

errs::Result<YAML::Node> LoadYAML(std::string_view text) {
  TRY(CheckYAMLNesting(text));
  try {
    TextBuffer buffer(text);
    std::istream in(&buffer);
    YAML::Node root = YAML::Load(in);
    TRY(checkGraph(root));
    return root;
  } catch (const std::exception& e) {
    return errs::fail(errs::error::plain(e.what()));
  }
}

PlainKind ClassifyPlainScalar(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return PlainKind::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return PlainKind::Bool;
  }
  if (isCoreInt(s)) return PlainKind::Int;
  if (isCoreFloat(s) || s == ".nan" || s == ".NaN" || s == ".NAN") return PlainKind::Float;
  return PlainKind::Text;
}

bool ReadsAsNonText(std::string_view s) {
  if (ClassifyPlainScalar(s) != PlainKind::Text) return true;
  for (auto w : kOldBools)
    if (s == w) return true;
  // Older readers also take 1_000, 0b101 and 1:30 for numbers.
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body.empty() || !(isDigit(body[0]) || (body[0] == '.' && body.size() > 1 && isDigit(body[1])))) {
    return false;
  }
  constexpr std::string_view kNumberish = "0123456789_:.+-eExXoObBabcdfABCDF";
  return body.find_first_not_of(kNumberish) == std::string_view::npos;
}

std::string YAMLScalar(std::string_view s) {
  std::string valid = util::ValidUTF8(s);
  if (needsQuotes(valid)) return doubleQuoted(valid);
  return valid;
}

}  // namespace tamrix::config
