// The text of a manifest as UTF-8, whatever the spreadsheet saved it in: a UTF-8 byte order mark
// is dropped, UTF-16 with a byte order mark (Excel's "Unicode text") is decoded, and a single-byte
// code page named by the user (windows-1250, iso-8859-2, ...) is decoded with iconv. Without any of
// these the bytes must be UTF-8 already, and the first byte that is not is one error naming its
// line and the way to read the file.
#pragma once

#include <string>

#include "errs/errs.hpp"
#include "onboard/csv.hpp"

namespace tamrix::onboard {

// How messages name a manifest read from standard input.
inline constexpr const char* kStdinName = "standard input";

// A source of the UTF-8 text of `raw`. `encoding` is the user's name for the file's code page
// (empty: UTF-8, or what a byte order mark says; a byte order mark wins over the name); `name`
// and `flag` (how the user names the encoding, such as "--encoding") go into messages. An
// encoding this system cannot decode is a USAGE_ERROR here; bytes that do not decode are
// USAGE_ERRORs from the source, naming the line they are on.
errs::Result<ByteSource> DecodedSource(ByteSource raw, const std::string& encoding, const std::string& name);

// USAGE_ERROR when `encoding` names nothing this system can decode; nothing otherwise.
errs::error CheckEncoding(const std::string& encoding);

}  // namespace tamrix::onboard
