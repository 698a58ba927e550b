#include "cli/context.hpp"

namespace tamrix::cli {

errs::Result<void> setupContext(Command&) { return {}; }

}  // namespace tamrix::cli
