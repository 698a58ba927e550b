// Test helpers for the config suite: scoped environment variables and a fresh home per test.
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

extern char** environ;

#include "config/resolve.hpp"
#include "config/schema.hpp"
#include "config/value.hpp"
#include "support/scoped_env.hpp"
#include "util/timeutil.hpp"

namespace tamrix::config {

// Readable failure output for the records under test.
inline void PrintTo(const Value& v, std::ostream* os) {
  *os << FormatValue(v);
}
inline void PrintTo(const Schema& s, std::ostream* os) {
  *os << "\n" << MarshalSchema(s);
}
inline void PrintTo(const Resolved& r, std::ostream* os) {
  *os << "{" << r.Env << " " << r.BaseURL << " " << util::FormatDuration(r.Timeout) << " " << r.Retries << " "
      << r.Insecure << " " << r.Output << " " << r.LogFormat << " " << r.Username << " " << r.BaseURLSource
      << "}";
}

}  // namespace tamrix::config

namespace tamrix::config::testing {

using testsupport::ScopedEnv;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Permission checks mean nothing to root.
inline bool runningAsRoot() {
  return ::geteuid() == 0;
}

// A fresh temporary HOME with XDG_CONFIG_HOME beneath it, no TAMRIX_ variables, and the
// default config path at <home>/xdg/tamrix/config.yaml.
class ConfigEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamrix-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    xdg_ = home_ + "/xdg";
    env_.UnsetPrefix("TAMRIX_");
    env_.Set("HOME", home_);
    env_.Set("XDG_CONFIG_HOME", xdg_);
  }
  void TearDown() override {
    // Give back permissions a test took away so the tree can be removed.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(home_.c_str(), 0700);
    std::filesystem::remove_all(home_, ec);
  }

  std::string configPath() const { return xdg_ + "/tamrix/config.yaml"; }

  ScopedEnv env_;
  std::string home_;
  std::string xdg_;
};

}  // namespace tamrix::config::testing
