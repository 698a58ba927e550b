// What the simulator says about itself: its options (the parser accepts exactly the ones listed
// here), the accounts, the outbox, the control API with its fault modes, and examples. --help
// prints it as text, --man as the manual page tamrix-gateway-sim(1).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/manpage.hpp"

namespace tamrix::sim {

// One command-line option.
struct OptionDoc {
  std::string_view name;   // "--port"
  std::string_view alias;  // "-h"; may be empty
  std::string_view arg;    // "N"; empty for a switch
  std::string_view text;
};

// Every option, in the order help lists them.
const std::vector<OptionDoc>& Options();
// The option named `name` (or its alias), or nullptr.
const OptionDoc* FindOption(std::string_view name);

// The whole description as a manual page.
util::man::Page ManualPage();
// The --help text: the usage line and every section of the manual page.
std::string HelpText();
// The usage line and where to read more, for a command line the simulator refuses.
std::string ShortUsage();

}  // namespace tamrix::sim
