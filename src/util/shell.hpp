// Text as a POSIX shell reads it, for commands shown in hints and manual pages.
#pragma once

#include <string>
#include <string_view>

namespace tamrix::util {

// A word as a POSIX shell reads it back: bare when it holds only safe characters, otherwise in
// single quotes.
std::string ShellWord(std::string_view w);

}  // namespace tamrix::util
