#include "cli/factory.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "cli/context.hpp"
#include "cli/ops.hpp"
#include "cli/password.hpp"
#include "util/fs.hpp"

namespace tamrix::cli {

errs::Result<rootContext*> Factory::Context() const {
  if (!context)
    return errs::fail(errs::New(errs::CatInternal, errs::Code::Internal, "command context not initialized"));
  return context.get();
}

std::shared_ptr<api::Tracer> newHTTPTracer(const Factory& f, const rootContext& ctx) {
  return newHTTPTracer(f, ctx, f.io.Err());
}

std::shared_ptr<api::Tracer> newHTTPTracer(const Factory& f, const rootContext& ctx, util::Writer& w) {
  const api::TraceLevel level = api::TraceLevelFor(f.globals.verbose);
  if (level == api::TraceLevel::Off) return nullptr;
  // The user asked for the trace: --quiet does not hold it back, and it never goes to standard
  // output, where results must stay parseable.
  return std::make_shared<api::TraceWriter>(
      w, level, ctx.resolved.LogFormat == "json" ? api::TraceFormat::JSON : api::TraceFormat::Text, f.now);
}

std::unique_ptr<Factory> NewFactory(std::stop_token stop, util::IoStreams io, std::stop_token stopAgain) {
  auto f = std::make_unique<Factory>();
  f->stop = stop;
  f->stopAgain = stopAgain;
  f->io = io;
  f->getenv = [](const char* name) {
    // The secret variables were taken out of the environment when the process started.
    if (std::ranges::find_if(kSecretEnvVars, [&](const char* s) { return std::string_view(s) == name; }) !=
        std::end(kSecretEnvVars)) {
      return std::string(secretEnv(name));
    }
    return util::Getenv(name);
  };
  f->now = [] { return util::Time::Now(); };
  f->tokenStore = [fp = f.get()]() -> errs::Result<std::unique_ptr<secret::Store>> {
    TRY_ASSIGN(auto store, secret::NewStore(fp->stop));
    // The notice that tokens go to a file is informational: --quiet holds it back.
    if (fp->io.Quiet()) store->SetWarnFn([](std::string_view) {});
    return store;
  };
  f->httpTracer = [fp = f.get()](const rootContext& ctx) { return newHTTPTracer(*fp, ctx); };
  f->gatewayClient = [fp = f.get()](const rootContext& ctx, bool withHeaders) -> errs::Result<api::Client> {
    TRY_ASSIGN(api::Client client, newGatewayClient(ctx, withHeaders));
    // A wait the gateway asked for would look like a hang without a word; --quiet holds it back.
    api::NoticeFn notice;
    if (!fp->io.Quiet()) notice = [fp](std::string_view line) { (void)fp->io.Err().Write(line); };
    return client.WithTracer(fp->httpTracer ? fp->httpTracer(ctx) : nullptr).WithNotice(std::move(notice));
  };
  return f;
}

}  // namespace tamrix::cli
