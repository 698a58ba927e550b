/*
 * Quotes a word for a POSIX shell: returned bare when it is non-empty and made only of ASCII
 * letters, digits and _./:=@%+,-, otherwise single-quoted, with each ' written as '\''.
 */
#include "util/shell.hpp"

#include <algorithm>

namespace tamrix::util {

std::string ShellWord(std::string_view w) {
  const bool plain = !w.empty() && std::ranges::all_of(w, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./:=@%+,-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(w);
  std::string out = "'";
  for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace tamrix::util
