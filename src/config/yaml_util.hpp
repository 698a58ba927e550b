// Safe YAML reading and the scalar rules shared by every YAML writer of the program.
//
// yaml-cpp parses nested collections recursively. LoadYAML therefore rejects documents nested
// deeper than kMaxYAMLDepth before the parser sees them, catches every parser exception, and
// checks the parsed graph (aliases can make it cyclic or blow it up) so that callers can walk the
// result recursively without risk.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "errs/errs.hpp"

namespace tamrix::config {

// Deepest nesting of collections a document may have.
inline constexpr int kMaxYAMLDepth = 256;
// Most nodes a parsed document may expand to (aliases count each time they are used).
inline constexpr std::size_t kMaxYAMLNodes = 100000;

// A conservative estimate of the document's nesting (flow brackets, block indentation and
// compact "- - -" / "a: b:" indicators); a plain error naming the line when it exceeds maxDepth.
errs::Result<void> CheckYAMLNesting(std::string_view text, int maxDepth = kMaxYAMLDepth);

// Parses one YAML document. Failures are plain errors with the parser's message (for example
// "yaml-cpp: error at line 2, column 3: end of map not found") or the nesting/size limits.
// An empty document is a null node.
errs::Result<YAML::Node> LoadYAML(std::string_view text);

// What an untagged plain scalar stands for under the YAML core schema.
enum class PlainKind { Null, Bool, Int, Float, Text };
PlainKind ClassifyPlainScalar(std::string_view s);

// Whether a YAML reader could take the text, written plain, for something other than a text:
// a number, a boolean (also the older yes/no/on/off forms), or null.
bool ReadsAsNonText(std::string_view s);

// The text as a YAML scalar: plain when that reads back as the same text, otherwise double-quoted
// with escapes. Invalid UTF-8 is replaced by U+FFFD, since YAML cannot carry it.
std::string YAMLScalar(std::string_view s);

}  // namespace tamrix::config
