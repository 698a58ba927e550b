#include "cli/factory.hpp"

#include "cli/context.hpp"
#include "cli/ops.hpp"
#include "util/fs.hpp"

namespace tamrix::cli {

errs::Result<rootContext*> Factory::Context() const {
  if (!context) return errs::fail(errs::New(errs::CatInternal, "INTERNAL", "command context not initialized"));
  return context.get();
}

std::unique_ptr<Factory> NewFactory(std::stop_token stop, util::IoStreams io) {
  auto f = std::make_unique<Factory>();
  f->stop = stop;
  f->io = std::move(io);
  f->getenv = [](const char* name) { return util::Getenv(name); };
  f->now = [] { return util::Time::Now(); };
  f->tokenStore = [stop] { return secret::NewStore(stop); };
  f->gatewayClient = newGatewayClient;
  return f;
}

}  // namespace tamrix::cli
