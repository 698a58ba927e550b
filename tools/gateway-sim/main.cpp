// tamrix-gateway-sim: serves the onboarding gateway's four operations on 127.0.0.1 over HTTP or
// HTTPS, with a plain-HTTP control API for tests, until SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "faults.hpp"
#include "gateway.hpp"
#include "routes.hpp"
#include "tls.hpp"
#include "usage.hpp"
#include "util/fs.hpp"
#include "util/timeutil.hpp"

namespace sim = tamrix::sim;
namespace util = tamrix::util;
namespace errs = tamrix::errs;

namespace {

// What the command line asks for besides serving.
enum class Print { Nothing, Help, Manual };

struct Options {
  Print print = Print::Nothing;
  bool https = false;
  bool keepAlive = false;
  std::string caOut, portFile, controlPortFile;
  int port = 0;
  int rateLimit = 0;  // requests per second; 0 = no limit
  sim::GatewayOptions gateway;
};

errs::Result<void> AddAccount(Options& o, const std::string& spec, bool admin) {
  auto colon = spec.find(':');
  if (colon == std::string::npos || colon == 0) {
    // The value is not repeated: it may hold a password.
    return errs::fail(
        errs::Errorf("{} needs NAME:PASSWORD with a non-empty NAME", admin ? "--admin" : "--viewer"));
  }
  o.gateway.accounts[spec.substr(0, colon)] = sim::Account{spec.substr(colon + 1), admin};
  return {};
}

// The whole of `text` as a decimal number from `min` to `max`, or nothing.
std::optional<int> ParseInt(const std::string& text, int min, int max) {
  try {
    std::size_t used = 0;
    const int n = std::stoi(text, &used);
    if (used == text.size() && n >= min && n <= max) return n;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

errs::Result<Options> ParseArgs(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool hasValue = false;
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "--https" || name == "--keep-alive") {
      (name == "--https" ? o.https : o.keepAlive) = true;
      continue;
    }
    if (name == "--help" || name == "-h" || name == "--man") {
      o.print = name == "--man" ? Print::Manual : Print::Help;
      return o;
    }
    // The documented options are the accepted ones.
    const sim::OptionDoc* doc = sim::FindOption(name);
    if (!doc || doc->arg.empty()) return errs::fail(errs::Errorf("unknown option {}", name));
    if (!hasValue) {
      if (i + 1 >= args.size()) return errs::fail(errs::Errorf("option {} needs a value", name));
      value = args[++i];
    }
    if (name == "--ca-out") {
      o.caOut = value;
    } else if (name == "--port-file") {
      o.portFile = value;
    } else if (name == "--control-port-file") {
      o.controlPortFile = value;
    } else if (name == "--port") {
      auto port = ParseInt(value, 0, 65535);
      if (!port) return errs::fail(errs::Errorf("--port {} is not a port number (0 = any free port)", value));
      o.port = *port;
    } else if (name == "--rate-limit") {
      auto rate = ParseInt(value, 1, 1000000);
      if (!rate) {
        return errs::fail(
            errs::Errorf("--rate-limit {} is not a number of requests per second (1 or more)", value));
      }
      o.rateLimit = *rate;
    } else if (name == "--admin" || name == "--viewer") {
      TRY(AddAccount(o, value, name == "--admin"));
    } else if (name == "--token-ttl") {
      auto d = util::ParseDuration(value);
      if (!d || d->count() <= 0)
        return errs::fail(errs::Errorf("--token-ttl {} is not a positive duration such as 30s or 2m", value));
      o.gateway.tokenTTL = *d;
    }
  }
  if (!o.caOut.empty() && !o.https) return errs::fail(errs::Errorf("--ca-out needs --https"));
  return o;
}

errs::Result<void> WritePort(const std::string& path, int port) {
  if (path.empty()) return {};
  return util::WriteFileAtomic(path, std::to_string(port) + "\n", 0644);
}

int Fail(const std::string& msg) {
  std::fprintf(stderr, "tamrix-gateway-sim: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = ParseArgs(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "tamrix-gateway-sim: %s\n%s", opts.error().text().c_str(),
                 sim::ShortUsage().c_str());
    std::fputs("Run tamrix-gateway-sim --help for every option, the control API and the fault modes.\n",
               stderr);
    return 2;
  }
  if (opts->print != Print::Nothing) {
    std::string text = opts->print == Print::Help ? sim::HelpText() : util::man::Render(sim::ManualPage());
    return std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
  }

  // Signals: SIGPIPE would kill the process when a client hangs up mid-answer; SIGINT and SIGTERM
  // are taken by sigwait below, so they are blocked before any thread starts (and set back to
  // their default action in case the parent ignored them, which would discard them).
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::optional<sim::TlsMaterial> tls;
  std::unique_ptr<httplib::Server> api;
  if (opts->https) {
    auto m = sim::GenerateTlsMaterial();
    if (!m) return Fail("TLS set-up failed: " + m.error().text());
    tls = std::move(*m);
    api = std::make_unique<httplib::SSLServer>(tls->serverCert.get(), tls->serverKey.get());
  } else {
    api = std::make_unique<httplib::Server>();
  }
  if (!api->is_valid()) return Fail("the API server could not be set up");
  auto control = std::make_unique<httplib::Server>();

  sim::Gateway gateway(opts->gateway);
  sim::FaultQueue faults;
  sim::StopSignal stop;
  sim::RateLimiter limit(opts->rateLimit);
  const auto apiSocket = sim::ConfigureServer(*api, opts->keepAlive);
  const auto controlSocket = sim::ConfigureServer(*control, false);
  sim::InstallAPIRoutes(*api, gateway, faults, stop, limit);
  sim::InstallControlRoutes(*control, gateway, faults);

  const std::string host = "127.0.0.1";
  int port = opts->port;
  if (port == 0) {
    port = api->bind_to_any_port(host);
  } else if (!api->bind_to_port(host, port)) {
    port = -1;
  }
  if (port <= 0) return Fail("cannot listen on " + host + ":" + std::to_string(opts->port));
  int controlPort = control->bind_to_any_port(host);
  if (controlPort <= 0) return Fail("cannot open the control listener on " + host);
  sim::ListenWithFullBacklog(*apiSocket);
  sim::ListenWithFullBacklog(*controlSocket);

  std::thread apiThread([&] { api->listen_after_bind(); });
  std::thread controlThread([&] { control->listen_after_bind(); });
  // stop() is a no-op before the accept loops run, so wait for them before taking signals.
  while (!api->is_running() || !control->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The CA file and the announcement come before the port files: a waiting test takes a port
  // file as the sign that everything is in place.
  errs::Result<void> written;
  if (tls && !opts->caOut.empty()) written = util::WriteFileAtomic(opts->caOut, tls->caPEM, 0644);
  if (written) {
    std::printf("listening %s://%s:%d control http://%s:%d\n", tls ? "https" : "http", host.c_str(), port,
                host.c_str(), controlPort);
    std::fflush(stdout);
    written = WritePort(opts->controlPortFile, controlPort);
  }
  if (written) written = WritePort(opts->portFile, port);
  int status = 0;
  if (!written) {
    status = Fail(written.error().text());
  } else {
    int sig = 0;
    sigwait(&stopSignals, &sig);
  }

  stop.Stop();
  api->stop();
  control->stop();
  apiThread.join();
  controlThread.join();
  return status;
}
