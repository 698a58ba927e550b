// YAML read as a stream of events, without building the document: memory holds the parser's
// look-ahead and what the caller keeps, whatever the document's length. For documents whose shape
// is known (a mapping of texts, a list of such mappings) and that may be large.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <stop_token>
#include <string>
#include <string_view>

#include "errs/errs.hpp"

namespace tamrix::config {

// One event of a YAML document.
struct YAMLEvent {
  enum class Kind { SequenceStart, SequenceEnd, MapStart, MapEnd, Scalar, Null, Alias };
  Kind kind = Kind::Null;
  int line = 0;       // counted from 1; 0 for the end of a collection
  std::string value;  // a scalar's text
  int depth = 0;      // collections open around the event (a top-level scalar: 0)
  // The anchor a node defines (&name) or an alias refers to (*name), as a number; 0: none.
  std::size_t anchor = 0;
};

// Calls `onEvent` for every event of the first document of `in` (an empty document has none).
// An error returned by `onEvent` ends the reading and is the result, as is a stop request (the
// cancellation error). Collections nested deeper than `maxDepth` end it with a plain error naming
// the line, before the parser goes deeper; a syntax error is a plain error with the parser's
// message.
errs::Result<void> StreamYAML(std::istream& in, const std::function<errs::error(const YAMLEvent&)>& onEvent,
                              int maxDepth, const std::stop_token& stop = {});
// The same on text in memory (not copied).
errs::Result<void> StreamYAML(std::string_view text,
                              const std::function<errs::error(const YAMLEvent&)>& onEvent, int maxDepth,
                              const std::stop_token& stop = {});

}  // namespace tamrix::config
