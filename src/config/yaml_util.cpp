#include "config/yaml_util.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <istream>
#include <streambuf>
#include <utility>
#include <vector>

#include "config/yaml_scan.hpp"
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
// Quoted scalars and block scalars are skipped whole (as yamlscan delimits them) so that brackets
// inside them do not count. The estimate only has to be good enough to turn away absurd documents
// with a clear message; the parser's own recursion guard and the graph check after parsing are
// the backstops.
class NestingScanner {
 public:
  NestingScanner(std::string_view text, int maxDepth) : t_(text), max_(maxDepth) {}

  errs::Result<void> run() {
    std::size_t start = 0;
    do {
      TRY_ASSIGN(start, scanLine(start));
    } while (start < t_.size());
    return {};
  }

 private:
  errs::Result<void> check(int lineIndicators) const {
    int depth = static_cast<int>(indents_.size()) + lineIndicators + flow_;
    if (depth > max_) return errs::fail(tooDeep(max_, lineNo_));
    return {};
  }

  // Moves on to `pos`, counting the lines passed on the way.
  void advanceTo(std::size_t from, std::size_t pos) {
    lineNo_ += static_cast<std::size_t>(std::count(t_.begin() + static_cast<std::ptrdiff_t>(from),
                                                   t_.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
  }

  // The start of the line after the one holding `pos`.
  std::size_t nextLine(std::size_t pos) {
    const std::size_t end = yamlscan::LineEnd(t_, pos);
    if (end < t_.size()) ++lineNo_;
    return end + 1;
  }

  // Scans the line that starts at `start` (and the lines a quoted scalar on it runs over);
  // returns where the next line starts.
  errs::Result<std::size_t> scanLine(std::size_t start) {
    std::size_t lineStart = start;
    std::size_t end = yamlscan::ContentEnd(t_, start);
    std::size_t i = start;
    std::size_t nodeCol = 0;  // column where the latest block node on this line began
    if (flow_ == 0) {
      const std::size_t spaces = yamlscan::LeadingSpaces(t_, start);
      i = start + spaces;
      if (i >= end || t_[i] == '#' || (spaces == 0 && t_[i] == '%')) return nextLine(start);
      if (spaces == 0 && yamlscan::IsDocumentMarker(t_, start)) {
        indents_.clear();
        i = start + 3;
      } else {
        const int col = static_cast<int>(spaces);
        while (!indents_.empty() && indents_.back() > col) indents_.pop_back();
        if (indents_.empty() || indents_.back() < col) indents_.push_back(col);
      }
      nodeCol = spaces;
      expectNode_ = true;
    }
    int indicators = 0;
    bool afterQuoted = false;
    bool markNodeCol = false;
    TRY(check(indicators));
    while (i < end) {
      const char c = t_[i];
      if (yamlscan::IsBlank(c)) {
        ++i;
        continue;
      }
      if (yamlscan::StartsComment(t_, i)) break;
      if (markNodeCol) {
        nodeCol = i - lineStart;
        markNodeCol = false;
      }
      const bool wasAfterQuoted = std::exchange(afterQuoted, false);
      const bool nextBlank = i + 1 >= end || yamlscan::IsBlank(t_[i + 1]);
      if (expectNode_ && (c == '"' || c == '\'')) {
        const std::size_t close = yamlscan::QuotedEnd(t_, i);
        if (close >= t_.size()) return t_.size();  // never closed: the rest is text
        if (const std::size_t lastBreak = t_.substr(i, close - i).rfind('\n');
            lastBreak != std::string_view::npos) {
          // The scalar ran over lines: go on after it on the line where it ends, as a line of its own.
          advanceTo(lineStart, i + lastBreak + 1);
          lineStart = i + lastBreak + 1;
          end = yamlscan::ContentEnd(t_, lineStart);
          nodeCol = 0;
          indicators = 0;
          TRY(check(indicators));
        }
        i = close;
        expectNode_ = false;
        afterQuoted = true;
        continue;
      }
      ++i;
      if (c == '[' || c == '{') {
        if (flow_ > 0 || expectNode_) {
          ++flow_;
          expectNode_ = true;
          TRY(check(indicators));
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
      const bool indicator = (c == ':' && (nextBlank || (flow_ > 0 && wasAfterQuoted))) ||
                             (c == '?' && nextBlank && expectNode_) ||
                             (c == '-' && nextBlank && expectNode_ && flow_ == 0);
      if (indicator) {
        if (flow_ == 0) {
          ++indicators;
          TRY(check(indicators));
          if (c != ':') markNodeCol = true;
        }
        expectNode_ = true;
        continue;
      }
      if (flow_ == 0 && expectNode_ && (c == '|' || c == '>')) {
        // A block scalar: its lines are text, however they look.
        const std::size_t last = yamlscan::BlockScalarEnd(t_, i - 1, nodeCol);
        advanceTo(lineStart, last);
        return nextLine(last);
      }
      if (expectNode_ && (c == '&' || c == '!')) {
        // An anchor or tag stands before the node it names; skip it.
        i = yamlscan::SkipProperties(t_, i - 1);
        continue;
      }
      expectNode_ = false;
    }
    return nextLine(lineStart);
  }

  std::string_view t_;
  int max_;
  std::size_t lineNo_ = 1;
  int flow_ = 0;
  bool expectNode_ = true;
  std::vector<int> indents_;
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

}  // namespace

errs::Result<void> CheckYAMLNesting(std::string_view text, int maxDepth) {
  return NestingScanner(text, maxDepth).run();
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
  // util::Quote's escapes (\n, \t, \xNN, \uNNNN, ...) are YAML's too, and valid UTF-8 leaves it no
  // byte to write as \xNN (which YAML would read as a character).
  if (needsQuotes(valid)) return util::Quote(valid);
  return valid;
}

}  // namespace tamrix::config
