// Changing one value of a YAML document in its text, so that everything else the user wrote there
// (comments, order, key spelling, blank lines, quoting) stays as it was.
#pragma once

#include <string>
#include <string_view>

#include "errs/errs.hpp"

namespace tamrix::config {

// The document `text` with the value at the dotted `key` replaced by `scalar` (a YAML scalar as
// it is to be written, such as `true`, `5` or `"a: b"`). Keys match in any letter case; of keys
// that differ only in letter case the last one counts, as the reader takes it.
//
// A key that is not there yet is added to the deepest mapping on its path that is: in a block
// mapping as new lines after its last entry, indented as the file indents; in a flow mapping
// (`{}` or `{a: 1}`) as a new entry inside its braces. A mapping missing from the top level is
// added at the end of the document. An empty document becomes a block mapping.
//
// The result is read back: unless it holds exactly the settings of `text` with the one change,
// the edit is refused (a plain error naming the key) rather than written, as for a value shared
// through an alias or a mapping written as a block where a value is expected.
errs::Result<std::string> EditYAMLValue(std::string_view text, std::string_view key, std::string_view scalar);

}  // namespace tamrix::config
