// Text helpers the standard library lacks: %q-style quoting, %v-style lists, trimming, case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamrix::util {

// Double-quoted text with backslash escapes for quotes, backslashes and non-printable characters
// (\n, \t, \r, \x.., \u...., invalid UTF-8 bytes as \x..), like printf's %q of the Go family.
std::string Quote(std::string_view s);

// A list in the default text form: "[a b c]".
std::string ListV(const std::vector<std::string>& items);

// Leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r) removed.
std::string_view TrimSpace(std::string_view s);
// Leading and trailing white space removed, Unicode white space (NBSP, U+2000.., etc.) included.
std::string TrimUnicodeSpace(std::string_view s);
// Trailing characters from `set` removed.
std::string_view TrimRight(std::string_view s, std::string_view set);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, char sep);

// Edit distance between two words (insertions, deletions, substitutions), letter case ignored.
std::size_t EditDistance(std::string_view a, std::string_view b);
// What a mistyped `word` probably meant: the candidates within two edits of it or starting with
// it (letter case ignored), in their given order.
std::vector<std::string> CloseMatches(std::string_view word, const std::vector<std::string>& candidates);
// "Did you mean this? a, b. " for a non-empty list of close matches; empty for none.
std::string DidYouMean(const std::vector<std::string>& close);

// True when the text, decoded as UTF-8, holds a character below 32 or the character 127.
bool HasControlChar(std::string_view s);

// True when every byte is visible ASCII ("!" to "~"), as a token sent in an HTTP header must be.
// The empty text is.
bool IsVisibleASCII(std::string_view s);

// Text from outside (a gateway's message, a file's value, a variable) made safe for a terminal or
// a log line: C0 controls become \n, \t, \r or \xNN, DEL \x7f, C1 controls (U+0080 to U+009F,
// which some terminals obey as ESC sequences), the bidirectional embeddings, overrides and
// isolates (U+202A to U+202E, U+2066 to U+2069) and the line and paragraph separators (U+2028,
// U+2029) \uNNNN, and invalid UTF-8 U+FFFD. Nothing else changes.
std::string EscapeControls(std::string_view s);

// Encoded JSON text (whose encoder already escaped C0 controls) made as safe: DEL and every
// character EscapeControls writes as \uNNNN become JSON's "\uNNNN", which means the same inside a
// string, the only place they can stand. Anything else, invalid bytes included, stays as it is.
std::string EscapeJSONControls(std::string_view json);

// Appends `s` to `out` as a JSON string, quotes included: `"` and `\` escaped, C0 controls as
// \b, \f, \n, \r, \t or \u00xx, invalid UTF-8 as U+FFFD, and DEL and what EscapeJSONControls
// escapes as \uNNNN. Plain ASCII text is copied in runs.
void AppendJSONString(std::string& out, std::string_view s);

// Text with invalid UTF-8 sequences replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

// Length in bytes of the UTF-8 sequence that `lead` starts (1 to 4); 0 for a byte that cannot
// start one (a continuation byte, 0xF8 and above).
std::size_t Utf8SequenceLength(unsigned char lead);
// Length of the control sequence (ESC '[' ... final byte '@'..'~') at the start of `s`; 0 when
// `s` does not start with one. An unfinished sequence runs to the end of `s`.
std::size_t CsiLength(std::string_view s);

// Number of Unicode code points (invalid bytes count one each).
std::size_t RuneCount(std::string_view s);
// Width in terminal cells: East Asian wide characters count two, combining marks zero.
std::size_t CellWidth(std::string_view s);

// Overwrites the bytes with zeros in a way the optimiser keeps.
void SecureZero(void* p, std::size_t n);

}  // namespace tamrix::util
