// The global flags: defined on the root command, inherited by every subcommand, bound to the
// factory's copy and written only while the parser reads the command line.
#pragma once

#include <string>
#include <vector>

namespace tamrix::cli {

struct GlobalFlags {
  std::string env;                  // --env
  std::string config;               // --config
  std::string baseURL;              // --base-url
  std::string output;               // --output
  bool noColor = false;             // --no-color
  bool quiet = false;               // --quiet, -q
  int verbose = 0;                  // --verbose, -v (counter)
  std::string logFormat;            // --log-format
  std::string timeout;              // --timeout (accepted, not parsed)
  int retries = -1;                 // --retries; negative means not given
  bool insecure = false;            // --insecure
  bool noPrompt = false;            // --no-prompt
  std::vector<std::string> header;  // --header, in the order given
};

}  // namespace tamrix::cli
