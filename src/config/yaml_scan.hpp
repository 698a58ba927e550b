// The lexical rules of YAML text, for the code that reads the text itself rather than the parsed
// document: the nesting check before parsing (yaml_util) and the in-place editor (yaml_edit).
// Where a comment starts, where a quoted, block or plain scalar ends and where a flow collection
// closes is decided here once. Positions are byte offsets into the whole document; nothing is
// allocated, and a line ending in CR LF reads like one ending in LF.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tamrix::config::yamlscan {

// A blank or a tab.
bool IsBlank(char c);

// The position of the line feed that ends the line holding `pos`, or the text's size.
std::size_t LineEnd(std::string_view t, std::size_t pos);
// LineEnd without the carriage return before the line feed.
std::size_t ContentEnd(std::string_view t, std::size_t pos);
// `i` moved past blanks and tabs on its line.
std::size_t SkipBlanks(std::string_view t, std::size_t i);
// The number of spaces the line starting at `start` begins with.
std::size_t LeadingSpaces(std::string_view t, std::size_t start);

// The leading spaces of the line starting at `start`, and whether it holds anything but blanks
// and a comment (a line that does not belongs to no value).
struct LineShape {
  std::size_t indent = 0;
  bool content = false;
};
LineShape ShapeOf(std::string_view t, std::size_t start);

// Whether the "#" at `i` starts a comment: at the start of a line or after a blank.
bool StartsComment(std::string_view t, std::size_t i);
// Whether the line starting at `start` is a document marker: "---" or "..." alone or before a blank.
bool IsDocumentMarker(std::string_view t, std::size_t start);

// `pos` moved past the node properties before a node (tags such as "!!str", anchors such as
// "&a"), each with the blanks after it.
std::size_t SkipProperties(std::string_view t, std::size_t pos);

// One past the closing quote of the quoted scalar that opens at `pos`: a double-quoted one with
// backslash escapes, a single-quoted one with '' for a quote, either over any number of lines.
// The text's size when it is never closed.
std::size_t QuotedEnd(std::string_view t, std::size_t pos);

// The end (before the line break) of the last line of the block scalar whose indicator ("|" or
// ">") is at `pos`, for a node that begins at column `parentCol`: its text is the lines below,
// indented as the first of them that is not blank and by more than `parentCol`, up to a line
// indented less (a comment too). The indicator's line end when no line belongs to it.
std::size_t BlockScalarEnd(std::string_view t, std::size_t pos, std::size_t parentCol);

// The line end of the last line, from the line after `from` on, that still belongs to a block
// collection whose entries are indented by more than `outer` columns; comment and blank lines do
// not end it, but are not part of it either when nothing follows them. `from`'s line end when no
// line belongs to it.
std::size_t BlockEnd(std::string_view t, std::size_t from, std::size_t outer);

// The end of the scalar that begins at `pos` (node properties before it included): a quoted
// scalar up to its closing quote, a block scalar as BlockScalarEnd for a key at `keyCol`, a plain
// one up to a comment or the end of its line (in a flow collection, `flow`, also up to ",", "]"
// or "}"; a mapping key, `key`, up to its ":"), trailing blanks not included.
std::size_t ScalarEnd(std::string_view t, std::size_t pos, bool flow, std::size_t keyCol, bool key = false);

// One past the bracket that closes the flow collection opened at `open`; none when it is never
// closed.
std::optional<std::size_t> FlowEnd(std::string_view t, std::size_t open);

}  // namespace tamrix::config::yamlscan
