#include "cli/factory.hpp"

#include "cli/context.hpp"
#include "cli/ops.hpp"
#include "util/fs.hpp"

namespace tamrix::cli {

errs::Result<rootContext*> Factory::Context() const {
  if (!context)
    return errs::fail(errs::New(errs::CatInternal, "INTERNAL", "command context not initialized"));
  return context.get();
}

std::unique_ptr<Factory> NewFactory(std::stop_token stop, util::IoStreams io) {
  auto f = std::make_unique<Factory>();
  f->stop = stop;
  f->io = io;
  f->getenv = [](const char* name) { return util::Getenv(name); };
  f->now = [] { return util::Time::Now(); };
  f->tokenStore = [fp = f.get()]() -> errs::Result<std::unique_ptr<secret::Store>> {
    TRY_ASSIGN(auto store, secret::NewStore(fp->stop));
    // The notice that tokens go to a file is informational: --quiet holds it back.
    if (fp->io.Quiet()) store->SetWarnFn([](std::string_view) {});
    return store;
  };
  f->gatewayClient = newGatewayClient;
  return f;
}

}  // namespace tamrix::cli
