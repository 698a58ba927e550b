// Completion candidates that come from the user's own files: the configuration keys and the
// usernames of the token cache. The shell asks through the hidden __complete command, which parses
// no flags, so the --config and --env of the line being completed are read from its words here.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "cli/factory.hpp"

namespace tamrix::cli {

// The value the words give a text flag ("--name value" or "--name=value"; the last one wins), or
// empty. `name` without the dashes.
std::string flagValueIn(std::span<const std::string> words, std::string_view name);

// The configuration keys in their usual letter case: the schema's (with the block of every
// built-in environment and of any environment the file names), then any other key the
// configuration holds. `forSet` leaves out baseUrlOverride, which only the environment sets.
std::vector<std::string> configKeyCandidates(Factory& f, std::span<const std::string> words, bool forSet);

// The values `config set KEY` takes where they are few: environment names, output formats,
// true and false; none for other keys.
std::vector<std::string> configValueCandidates(std::string_view key);

// The usernames of the token cache for the environment of the words (their --env, else the
// configuration's active one): the ones the index lists (tokens in the OS secret store), then the
// ones of tokens.json (the file store). Never asks the OS secret store.
std::vector<std::string> usernameCandidates(Factory& f, std::span<const std::string> words);

// Sets up completion of the `username` flag of `cmd` with usernameCandidates.
void completeUsernames(Factory& f, Command& cmd);

}  // namespace tamrix::cli
