// tamrix version: the version, commit, build date and runtime.
#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/context.hpp"
#include "version/version.hpp"

namespace tamrix::cli {

std::unique_ptr<Command> newVersionCmd(Factory& f) {
  auto cmd = std::make_unique<Command>("version", "Print the version, commit, build date and runtime");
  cmd->Args = NoArgs();
  cmd->Run = [&f](Command&, const std::vector<std::string>&) -> errs::Result<void> {
    auto v = version::Current();
    // No invocation context here (the command works with a broken config file): only the flag
    // can ask for a structured form.
    if (const std::string format = explicitStructuredFormat(f); !format.empty()) {
      return renderAs(f, format,
                      output::Value::Of({{"version", v.version},
                                         {"commit", v.commit},
                                         {"buildDate", v.date},
                                         {"runtime", version::Runtime()}}));
    }
    return f.io.Out().Write(fmt::format("tamrix {} (commit {}, built {}, {})\n", v.version, v.commit, v.date,
                                        version::Runtime()));
  };
  return cmd;
}

}  // namespace tamrix::cli
