// Manual pages from the command tree: one page for every command that help lists, made from the
// same definitions --help shows (use line, long description, flags, subcommands), and the hidden
// command "__man DIR" that the build runs to write them. tamrix(1) adds what help has no room
// for: environment variables, files, exit codes and examples.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "util/manpage.hpp"

namespace tamrix::cli {

// The page name of a command: its path joined by dashes ("tamrix-admin-auth-login").
std::string ManPageName(const Command& cmd);

// The pages of `root` and of every command below it that help lists (hidden ones have none),
// parents before their children.
std::vector<util::man::Page> ManPages(Command& root);

// One example of tamrix(1): what it does, what feeds its standard input (shell text, may be
// empty) and the words after the program name.
struct ManExample {
  std::string what;
  std::string input;
  std::vector<std::string> args;
};
const std::vector<ManExample>& ManExamples();
// The examples of tamrix(1) and of every command's page.
std::vector<ManExample> AllManExamples();

// One row of the exit-status table of tamrix(1).
struct ExitStatus {
  int code;
  std::string meaning;
};
const std::vector<ExitStatus>& ExitStatuses();

// The hidden command "__man DIR": writes <page name>.1 for every page into DIR (created when
// missing), each file replaced whole.
std::unique_ptr<Command> newManCmd();

}  // namespace tamrix::cli
