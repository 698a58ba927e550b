// Manual pages: a small document model (sections of prose, kept-as-is lines, tagged entries) and
// its two renderings, man(7) source for `man` and plain text for a program's --help. A program
// describes itself once and prints the same words in both places.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamrix::util::man {

// A tagged paragraph: the term in bold, an optional argument in italics, the text indented below.
struct Entry {
  std::string term;  // "-v, --verbose", "TAMRIX_ENV", "0"
  std::string arg;   // "count", "PATH"; may be empty
  std::string text;  // one paragraph; its line breaks are only where the source wraps
};

struct Block {
  enum class Kind {
    Text,        // a paragraph, filled by the formatter
    Verbatim,    // lines kept as they are (lists laid out by hand, shell examples)
    Entries,     // a list of tagged paragraphs
    Synopsis,    // usage lines: each entry's term (the command, bold; empty on a line that
                 // continues the one above) and arg (the rest, plain)
    References,  // other pages: each entry's term is a page name, its arg the section
  };
  Kind kind = Kind::Text;
  std::string text;            // Text and Verbatim
  std::vector<Entry> entries;  // Entries, Synopsis and References
};

struct Section {
  std::string title;  // "DESCRIPTION", "EXIT STATUS"
  std::vector<Block> blocks;
};

struct Page {
  std::string name;  // "tamrix-admin-auth-login"
  std::string section = "1";
  std::string summary;            // the one line after the name in NAME
  std::string date;               // YYYY-MM-DD
  std::string source;             // "tamrix v0.2.4"
  std::string manual;             // "Tamrix Manual"
  std::vector<Section> sections;  // every section after NAME
};

// `text` as roff text: backslashes, dashes, quotes and a leading dot escaped, every character
// outside printable ASCII as a \[uXXXX] glyph (invalid UTF-8 as U+FFFD), control characters and
// line breaks as spaces.
std::string Escape(std::string_view text);

// Blocks from help text as a command's long description is written: paragraphs split at blank
// lines; a paragraph with an indented line keeps its lines (Verbatim, the common indentation
// removed), any other one is filled (Text).
std::vector<Block> BlocksFromText(std::string_view text);

// The page as man(7) source. The output passes `groff -ww -man -z` and `mandoc -T lint`.
std::string Render(const Page& page);

// The page as plain text for --help: every section after NAME, its title on a line of its own,
// the blocks below it: paragraphs filled to 79 columns and indented by 2, kept lines by 4, entry
// terms by 2 with their text filled below them, indented by 6.
std::string RenderText(const Page& page);

}  // namespace tamrix::util::man
