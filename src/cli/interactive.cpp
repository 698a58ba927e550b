#include "cli/interactive.hpp"

namespace tamrix::cli {

errs::Result<void> runInteractive(Command&) {
  return errs::fail(errs::New(errs::CatInternal, "INTERNAL", "the interactive menu is not available in this build"));
}

}  // namespace tamrix::cli
