// The configuration file: any content loads or fails with a CONFIG_ERROR naming the file; a file
// that loads also resolves, and shows a masked view that is itself valid YAML. Decoded from
// memory; with TAMRIX_FUZZ_FILES=1 each input goes through a real file and must also survive a
// one-key rewrite that the next load reads back.
#include <cstdlib>
#include <string>
#include <vector>

#include "config/loader.hpp"
#include "config/resolve.hpp"
#include "config/yaml_util.hpp"
#include "fuzz_support.hpp"

extern char** environ;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The loader lays TAMRIX_ variables over the file; the run must depend on the input only.
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("TAMRIX_")) names.emplace_back(kv.substr(0, kv.find('=')));
  }
  for (const auto& n : names) unsetenv(n.c_str());
  return 0;
}

namespace {

using namespace tamrix;

void CheckConfigError(const errs::error& e, const std::string& path, std::string_view what) {
  const errs::Error* rec = e.record();
  FUZZ_CHECK(rec != nullptr && rec->Cat == errs::CatConfig, "%s: not a CONFIG_ERROR: %s", std::string(what).c_str(),
             e.text().c_str());
  FUZZ_CHECK(rec->Message.find(path) != std::string::npos, "%s: message does not name the file: %s",
             std::string(what).c_str(), rec->Message.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // From memory by default; through a real file (and a rewrite of it) with TAMRIX_FUZZ_FILES=1.
  static const bool files = std::getenv("TAMRIX_FUZZ_FILES") != nullptr;
  const std::string_view text = fuzz::AsText(data, size);
  const std::string path = files ? fuzz::Scratch().Write("config.yaml", text) : "/nonexistent/tamrix-fuzz/config.yaml";

  config::Loader loader = config::NewLoader(path);
  auto loaded = files ? loader.Load() : loader.LoadText(text);
  if (!loaded) {
    CheckConfigError(loaded.error(), path, "load");
    const std::string& msg = loaded.error().record()->Message;
    FUZZ_CHECK(msg.starts_with("read " + path + ": ") || msg.starts_with("parse " + path + ": ") ||
                   msg.starts_with("read config file: " + path + " is larger than "),
               "unexpected load failure: %s", msg.c_str());
    return 0;
  }
  FUZZ_CHECK(loaded->found, "an existing file was not read");

  // A value out of range (retries) is a usage error; anything else the file can hold wrongly is a
  // configuration error.
  if (auto r = config::Resolve("", "", loaded->schema); !r) {
    const errs::Error* rec = r.error().record();
    FUZZ_CHECK(rec && (rec->Cat == errs::CatConfig || rec->Cat == errs::CatUsage), "resolve: %s",
               r.error().text().c_str());
  }
  // Keys bound to an unset variable are known without a value; lookups only must not fail.
  for (const std::string& key : loader.SettingsReader().AllKeys()) (void)loader.SettingsReader().Get(key);

  // View reads the file again; from memory, its rendering of the settings just loaded.
  auto view = files ? loader.View()
                    : errs::Result<std::string>(config::EmitYAML(config::Redact(loader.SettingsReader().AllSettings())));
  FUZZ_CHECK(view.has_value(), "view of a loaded file failed: %s", view.error().text().c_str());
  auto reparsed = config::LoadYAML(*view);
  FUZZ_CHECK(reparsed.has_value(), "the view is not valid YAML: %s\n%s", reparsed.error().text().c_str(),
             view->c_str());
  if (!files) return 0;

  // A rewrite keeps every other setting readable.
  auto set = loader.SetAndPersist("defaults.output", "json");
  if (!set) {
    CheckConfigError(set.error(), path, "set");
    return 0;
  }
  config::Loader again = config::NewLoader(path);
  auto reloaded = again.Load();
  FUZZ_CHECK(reloaded.has_value(), "the rewritten file does not load: %s", reloaded.error().text().c_str());
  FUZZ_CHECK(reloaded->schema.Defaults.Output == "json", "the rewritten value is lost");
  return 0;
}
