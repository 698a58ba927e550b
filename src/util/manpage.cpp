#include "util/manpage.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "util/strings.hpp"

namespace tamrix::util::man {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the UTF-8 sequence at `s[i]`; sets `len` to the bytes used (1 for an invalid byte,
// which decodes as U+FFFD).
char32_t decodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  if (i + static_cast<std::size_t>(extra) >= s.size()) return kReplacement;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  len = static_cast<std::size_t>(extra) + 1;
  return cp;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

std::size_t indentOf(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// A quoted macro argument: escaped text with its double quotes doubled.
std::string macroArg(std::string_view s) {
  std::string out = "\"";
  for (char c : Escape(s)) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

std::string bold(std::string_view s) {
  return "\\fB" + Escape(s) + "\\fR";
}
std::string italic(std::string_view s) {
  return "\\fI" + Escape(s) + "\\fR";
}

// The words of `text`: runs of anything but blanks and line breaks.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Filled text: the escaped words in source lines of at most 80 bytes (a longer word stands
// alone), since the formatter fills them anyway. Each word is escaped on its own, so that any of
// them can start a line.
void appendFilled(std::string& out, std::string_view text) {
  constexpr std::size_t kMaxLine = 80;
  std::string line;
  for (std::string_view w : words(text)) {
    std::string word = Escape(w);
    if (!line.empty() && line.size() + 1 + word.size() > kMaxLine) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) out += line + "\n";
}

void appendBlock(std::string& out, const Block& b, bool first) {
  using K = Block::Kind;
  switch (b.kind) {
    case K::Text:
      if (!first) out += ".PP\n";
      appendFilled(out, b.text);
      return;
    case K::Verbatim:
      if (!first) out += ".PP\n";
      out += ".RS 4\n.nf\n";
      for (std::string_view l : lines(TrimRight(b.text, " \t\n"))) {
        std::string line = Escape(TrimRight(l, " \t"));
        // An empty line in no-fill mode is an empty text line, not a blank input line.
        out += (line.empty() ? "\\&" : line) + "\n";
      }
      out += ".fi\n.RE\n";
      return;
    case K::Entries:
      for (const Entry& e : b.entries) {
        out += ".TP\n" + bold(e.term);
        if (!e.arg.empty()) out += " " + italic(e.arg);
        out += "\n";
        appendFilled(out, e.text);
      }
      return;
    case K::Synopsis:
      if (!first) out += ".PP\n";
      out += ".nf\n";
      for (const Entry& e : b.entries) {
        // A line without a term continues the usage above it.
        if (!e.term.empty()) out += bold(e.term) + (e.arg.empty() ? "" : " ");
        out += Escape(e.arg) + "\n";
      }
      out += ".fi\n";
      return;
    case K::References:
      if (!first) out += ".PP\n";
      for (std::size_t i = 0; i < b.entries.size(); ++i) {
        const Entry& e = b.entries[i];
        out += bold(e.term) + "(" + Escape(e.arg) + ")" + (i + 1 < b.entries.size() ? ",\n" : "\n");
      }
      return;
  }
}

// Filled text for a terminal: the words of `text` in lines of at most 79 columns (a longer word
// stands alone), each indented by `indent`.
void appendWrapped(std::string& out, std::string_view text, std::size_t indent) {
  constexpr std::size_t kWidth = 79;
  const std::string pad(indent, ' ');
  std::string line;
  for (std::string_view word : words(text)) {
    if (!line.empty() && indent + line.size() + 1 + word.size() > kWidth) {
      out += pad + line + "\n";
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) out += pad + line + "\n";
}

void appendTextBlock(std::string& out, const Block& b) {
  using K = Block::Kind;
  switch (b.kind) {
    case K::Text:
      appendWrapped(out, b.text, 2);
      return;
    case K::Verbatim:
      for (std::string_view l : lines(TrimRight(b.text, " \t\n"))) {
        std::string_view line = TrimRight(l, " \t");
        out += line.empty() ? "\n" : "    " + std::string(line) + "\n";
      }
      return;
    case K::Entries:
      for (const Entry& e : b.entries) {
        out += "  " + e.term + (e.arg.empty() ? "" : " " + e.arg) + "\n";
        appendWrapped(out, e.text, 6);
      }
      return;
    case K::Synopsis:
      for (const Entry& e : b.entries) {
        out += "  " + e.term + (e.term.empty() || e.arg.empty() ? "" : " ") + e.arg + "\n";
      }
      return;
    case K::References: {
      std::string line = " ";
      for (std::size_t i = 0; i < b.entries.size(); ++i) {
        std::string ref =
            b.entries[i].term + "(" + b.entries[i].arg + ")" + (i + 1 < b.entries.size() ? "," : "");
        if (line.size() > 1 && line.size() + 1 + ref.size() > 78) {
          out += line + "\n";
          line = " ";
        }
        line += " " + ref;
      }
      out += line + "\n";
      return;
    }
  }
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t len = 1;
      char32_t cp = decodeRune(text, i, len);
      i += len;
      out += fmt::format("\\[u{:04X}]", static_cast<std::uint32_t>(cp));
      continue;
    }
    ++i;
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-':
        out += "\\-";
        break;
      case '\'':
        out += "\\(aq";
        break;
      case '`':
        out += "\\(ga";
        break;
      case '.':
        // A dot that starts a line would make it a request.
        if (out.empty()) out += "\\&";
        out += '.';
        break;
      default:
        out += static_cast<char>(c);
    }
  }
  return out;
}

std::vector<Block> BlocksFromText(std::string_view text) {
  std::vector<Block> out;
  std::vector<std::string_view> para;
  auto flush = [&] {
    if (para.empty()) return;
    bool indented = std::ranges::any_of(para, [](std::string_view l) { return indentOf(l) > 0; });
    Block b;
    if (indented) {
      b.kind = Block::Kind::Verbatim;
      std::size_t common = std::string_view::npos;
      for (std::string_view l : para) common = std::min(common, indentOf(l));
      for (std::string_view l : para) b.text += std::string(l.substr(common)) + "\n";
    } else {
      b.kind = Block::Kind::Text;
      for (std::string_view l : para) b.text += std::string(l) + "\n";
    }
    out.push_back(std::move(b));
    para.clear();
  };
  for (std::string_view l : lines(text)) {
    l = TrimRight(l, " \t\r");
    if (l.empty()) {
      flush();
    } else {
      para.push_back(l);
    }
  }
  flush();
  return out;
}

std::string Render(const Page& page) {
  std::string out = ".\\\" " + Escape(page.name) + "(" + Escape(page.section) + "): generated by " +
                    Escape(page.source) + " from its own definitions; edit those instead.\n";
  // The date stays as written (escaped dashes would keep mandoc from reading it); anything in it
  // but digits and dashes is dropped.
  std::string date;
  std::ranges::copy_if(page.date, std::back_inserter(date),
                       [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
  out += ".TH " + macroArg(ToUpper(page.name)) + " " + macroArg(page.section) + " \"" + date + "\" " +
         macroArg(page.source) + " " + macroArg(page.manual) + "\n";
  // Paths, flags and URLs are copied from a page: neither hyphenated nor stretched.
  out += ".nh\n.ad l\n";
  out += ".SH NAME\n";
  appendFilled(out, page.name + " - " + page.summary);
  for (const Section& s : page.sections) {
    if (s.blocks.empty()) continue;
    out += ".SH " + Escape(s.title) + "\n";
    for (std::size_t i = 0; i < s.blocks.size(); ++i) appendBlock(out, s.blocks[i], i == 0);
  }
  return out;
}

std::string RenderText(const Page& page) {
  std::string out;
  for (const Section& s : page.sections) {
    if (s.blocks.empty()) continue;
    if (!out.empty()) out += "\n";
    out += s.title + "\n";
    for (std::size_t i = 0; i < s.blocks.size(); ++i) {
      if (i > 0) out += "\n";
      appendTextBlock(out, s.blocks[i]);
    }
  }
  return out;
}

}  // namespace tamrix::util::man
