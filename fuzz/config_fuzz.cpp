// The configuration file: any content loads or fails with a CONFIG_ERROR naming the file; a file
// that loads also resolves, and shows a masked view that is itself valid YAML. Decoded from
// memory; with TAMRIX_FUZZ_FILES=1 each input goes through a real file and must also survive a
// one-key rewrite that the next load reads back.
#include <array>
#include <cstdlib>
#include <functional>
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
  FUZZ_CHECK(rec != nullptr && rec->Cat == errs::CatConfig, "%s: not a CONFIG_ERROR: %s",
             std::string(what).c_str(), e.text().c_str());
  FUZZ_CHECK(rec->Message.find(path) != std::string::npos, "%s: message does not name the file: %s",
             std::string(what).c_str(), rec->Message.c_str());
}

// Whether this view was already read back as valid YAML. Many inputs decode to the same settings
// (they differ in comments, spacing, quoting or keys the schema ignores), and the same text always
// parses the same way, so each distinct view needs parsing once. The views are remembered by a
// 64-bit hash in a fixed table (a slot keeps the latest view that lands in it): nothing is
// allocated, so the input's run stays free of allocations that outlive it (libFuzzer runs such an
// input again to look for a leak), and two views of one hash among the few ten thousand a run
// sees are too unlikely to matter.
bool ViewAlreadyChecked(const std::string& view) {
  static std::array<std::size_t, std::size_t{1} << 16> seen{};
  const std::size_t h = std::hash<std::string>{}(view);
  std::size_t& slot = seen[h % seen.size()];
  if (h != 0 && slot == h) return true;
  slot = h;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // From memory by default; through a real file (and a rewrite of it) with TAMRIX_FUZZ_FILES=1.
  static const bool files = std::getenv("TAMRIX_FUZZ_FILES") != nullptr;
  const std::string_view text = fuzz::AsText(data, size);
  const std::string path =
      files ? fuzz::Scratch().Write("config.yaml", text) : "/nonexistent/tamrix-fuzz/config.yaml";

  // The loader's defaults and bindings do not depend on the input: from memory each input gets a
  // copy of one set up once.
  static const config::Loader memoryLoader = config::NewLoader(path);
  config::Loader loader = files ? config::NewLoader(path) : memoryLoader;
  auto loaded = files ? loader.Load() : loader.LoadText(text);
  if (!loaded) {
    CheckConfigError(loaded.error(), path, "load");
    const std::string& msg = loaded.error().record()->Message;
    // A value the file holds is blamed on its line ("file:PATH:LINE: ").
    FUZZ_CHECK(msg.starts_with("read " + path + ": ") || msg.starts_with("parse " + path + ": ") ||
                   msg.starts_with("file:" + path + ":") ||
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
                    : errs::Result<std::string>(
                          config::EmitYAML(config::Redact(loader.SettingsReader().AllSettings())));
  FUZZ_CHECK(view.has_value(), "view of a loaded file failed: %s", view.error().text().c_str());
  if (!ViewAlreadyChecked(*view)) {
    auto reparsed = config::LoadYAML(*view);
    FUZZ_CHECK(reparsed.has_value(), "the view is not valid YAML: %s\n%s", reparsed.error().text().c_str(),
               view->c_str());
  }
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
