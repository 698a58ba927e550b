/*
 * Implements the byte-level scanners by walking forward from a given offset, each call only
 * reading the text and keeping no state. The helpers build on one another: LineEnd, ContentEnd and
 * SkipBlanks underlie ShapeOf, BlockEnd and BlockScalarEnd. ScalarEnd picks QuotedEnd,
 * BlockScalarEnd or a plain-scalar walk by the first character after the node properties. FlowEnd
 * uses QuotedEnd and StartsComment so that brackets inside quotes or comments are not counted.
 */
#include "config/yaml_scan.hpp"

namespace tamrix::config::yamlscan {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::size_t LineEnd(std::string_view t, std::size_t pos) {
  const std::size_t nl = t.find('\n', pos);
  return nl == std::string_view::npos ? t.size() : nl;
}

std::size_t ContentEnd(std::string_view t, std::size_t pos) {
  const std::size_t end = LineEnd(t, pos);
  // The `end > pos` guard keeps an empty line from looking before `pos`; for "a\r\n" from 0,
  // LineEnd gives 2, t[1] is CR, so the result is 1.
  return end > pos && t[end - 1] == '\r' ? end - 1 : end;
}

std::size_t SkipBlanks(std::string_view t, std::size_t i) {
  while (i < t.size() && IsBlank(t[i])) ++i;
  return i;
}

// Only spaces count as indentation here; tabs after them are passed over by SkipBlanks in ShapeOf.
std::size_t LeadingSpaces(std::string_view t, std::size_t start) {
  std::size_t i = start;
  while (i < t.size() && t[i] == ' ') ++i;
  return i - start;
}

LineShape ShapeOf(std::string_view t, std::size_t start) {
  LineShape s;
  s.indent = LeadingSpaces(t, start);
  const std::size_t i = SkipBlanks(t, start + s.indent);
  // A blank or comment-only line gets content false, which lets BlockEnd pass over it without
  // extending a block.
  s.content = i < t.size() && t[i] != '\n' && t[i] != '\r' && t[i] != '#';
  return s;
}

bool StartsComment(std::string_view t, std::size_t i) {
  // A "#" glued to text, as in "a#b", is part of the scalar, not a comment.
  return t[i] == '#' && (i == 0 || IsBlank(t[i - 1]) || t[i - 1] == '\n');
}

bool IsDocumentMarker(std::string_view t, std::size_t start) {
  const std::string_view marker = t.substr(start, 3);
  return (marker == "---" || marker == "...") &&
         (start + 3 >= t.size() || IsBlank(t[start + 3]) || t[start + 3] == '\n' || t[start + 3] == '\r');
}

std::size_t SkipProperties(std::string_view t, std::size_t pos) {
  std::size_t i = pos;
  // Several properties in a row are skipped in turn: for "!!str &a x" the result is the offset of
  // "x".
  while (i < t.size() && (t[i] == '!' || t[i] == '&')) {
    while (i < t.size() && !IsBlank(t[i]) && t[i] != '\n') ++i;
    i = SkipBlanks(t, i);
  }
  return i;
}

std::size_t QuotedEnd(std::string_view t, std::size_t pos) {
  const char quote = t[pos];
  for (std::size_t i = pos + 1; i < t.size(); ++i) {
    // A backslash skips the next byte, so an escaped quote never closes a double-quoted scalar.
    if (quote == '"' && t[i] == '\\') {
      ++i;  // the escaped character, whatever it is
    } else if (t[i] == quote) {
      if (quote == '\'' && i + 1 < t.size() && t[i + 1] == '\'') {
        ++i;  // '' stands for one quote
      } else {
        return i + 1;
      }
    }
  }
  return t.size();
}

std::size_t BlockScalarEnd(std::string_view t, std::size_t pos, std::size_t parentCol) {
  std::size_t end = ContentEnd(t, pos);
  std::optional<std::size_t> indent;  // of the scalar's text, once a line with text sets it
  for (std::size_t start = LineEnd(t, pos) + 1; start < t.size(); start = LineEnd(t, start) + 1) {
    const std::size_t spaces = LeadingSpaces(t, start);
    const std::size_t stop = ContentEnd(t, start);
    // Lines holding only spaces neither set the indentation nor end the scalar.
    if (start + spaces == stop) continue;  // a blank line belongs to the scalar
    if (!indent) {
      // A first text line at or left of `parentCol` means the scalar is empty and `end` stays at
      // the indicator's line.
      if (spaces <= parentCol) break;
      indent = spaces;
    }
    // With parentCol 0, "k: |\n  a\n   b\nx" sets indent 2, takes the "a" and "b" lines, and stops
    // at "x".
    if (spaces < *indent) break;
    end = stop;
  }
  return end;
}

std::size_t BlockEnd(std::string_view t, std::size_t from, std::size_t outer) {
  std::size_t end = LineEnd(t, from);
  // Each content line indented past `outer` moves `end`; skipped comment or blank lines never move
  // it, so trailing ones stay outside the block.
  for (std::size_t start = end + 1; start < t.size(); start = LineEnd(t, start) + 1) {
    const LineShape s = ShapeOf(t, start);
    if (!s.content) continue;
    if (s.indent <= outer) break;  // a document marker too: it stands at the first column
    end = LineEnd(t, start);
  }
  return end;
}

std::size_t ScalarEnd(std::string_view t, std::size_t pos, bool flow, std::size_t keyCol, bool key) {
  const std::size_t i = SkipProperties(t, pos);
  if (i >= t.size()) return t.size();
  if (t[i] == '"' || t[i] == '\'') return QuotedEnd(t, i);
  // Block indicators only count outside flow collections; in flow context "|" or ">" is read as
  // plain text.
  if (!flow && (t[i] == '|' || t[i] == '>')) return BlockScalarEnd(t, i, keyCol);
  const std::size_t eol = ContentEnd(t, i);
  std::size_t end = i;
  for (std::size_t j = i; j < eol; ++j) {
    const char c = t[j];
    if (j > i && StartsComment(t, j)) break;
    if (flow && (c == ',' || c == ']' || c == '}')) break;
    // A ":" ends the scalar only before a blank or the line end, so "a:b" stays one plain scalar;
    // in a block value it never ends it.
    if ((flow || key) && c == ':' && (j + 1 >= eol || IsBlank(t[j + 1]))) break;
    // `end` advances only past non-blank bytes, so trailing blanks and a CR are left out.
    if (!IsBlank(c) && c != '\r') end = j + 1;
  }
  return end;
}

std::optional<std::size_t> FlowEnd(std::string_view t, std::size_t open) {
  // Both bracket kinds share one depth without matching; the opener at `open` brings it to 1 and
  // its closer back to 0.
  int depth = 0;
  for (std::size_t i = open; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"' || c == '\'') {
      // Set one before the quote's end so the loop's increment lands just past it.
      i = QuotedEnd(t, i) - 1;
    } else if (StartsComment(t, i)) {
      // Jumps to the byte before the line feed so the comment's text is never looked at.
      i = LineEnd(t, i) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::nullopt;
}

}  // namespace tamrix::config::yamlscan
