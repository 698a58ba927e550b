// Shell completion. The scripts ask the program itself for candidates:
//
//   tamrix __complete <words before the cursor...> <word being completed>
//
// prints one candidate per line, "value" or "value<TAB>description", where each value replaces
// the word being completed as a whole (for "--env=d" the candidates are "--env=dev", ...), and
// then a last line ":<directive>" holding the bits of `Directive`.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace tamrix::cli {

// What the shell does besides offering the candidates.
enum Directive : int {
  DirectiveDefault = 0,     // no candidates: the shell completes file names
  DirectiveError = 1,       // something failed: offer nothing
  DirectiveNoSpace = 2,     // no blank after the inserted candidate
  DirectiveNoFileComp = 4,  // no candidates: offer nothing (no file names)
};

struct Candidate {
  std::string value;
  std::string description;  // may be empty
};

struct Completions {
  std::vector<Candidate> items;
  int directive = DirectiveNoFileComp;
};

// The candidates for `toComplete` after `words` (the words after the program name).
Completions Complete(Command& root, std::span<const std::string> words, std::string_view toComplete);

// The protocol's text for `c`: candidate lines and the directive line.
std::string FormatCompletions(const Completions& c);

// The hidden command "__complete" the scripts call.
std::unique_ptr<Command> newCompleteCmd();

// The completion script for the tree under `root`; nothing for an unknown shell.
// Shells: "bash", "zsh", "fish", "powershell". Every script shows descriptions.
std::optional<std::string> CompletionScript(const Command& root, std::string_view shell);

// The shell names CompletionScript knows, in the order help lists them.
const std::vector<std::string>& CompletionShells();

}  // namespace tamrix::cli
