// The advice that goes with a certificate failure, and what makes a trust store file unusable.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "api/http.hpp"

namespace tamrix::api {
namespace {

TEST(CertificateHint, NamesTheFaultTheTLSLibraryReported) {
  struct Case {
    const char* why;
    std::string_view hint;
  } cases[] = {
      {"SSL certificate problem: unable to get local issuer certificate", kUntrustedCertificateHint},
      {"SSL certificate problem: self-signed certificate in certificate chain", kUntrustedCertificateHint},
      {"SSL: no alternative certificate subject name matches target host name 'vm'", kHostMismatchHint},
      {"SSL: certificate subject name 'gw.example' does not match target host name 'other.example'",
       kHostMismatchHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(CertificateHint(c.why), c.hint);
  }
}

TEST(CAFileProblem, SaysWhatMakesTheFileUnusable) {
  const auto dir = std::filesystem::temp_directory_path() / ("tamrix-ca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& data) {
    std::ofstream(dir / name, std::ios::binary) << data;
    return (dir / name).string();
  };
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::string unreadable = write("unreadable.pem", pem);
  ::chmod(unreadable.c_str(), 0);
  const bool root = ::access(unreadable.c_str(), R_OK) == 0;  // root reads it all the same
  struct Case {
    std::string name, path;
    std::optional<std::string> problem;
  } cases[] = {
      {"no path", "", std::nullopt},
      {"a bundle", write("bundle.pem", "# comment\n" + pem + pem), std::nullopt},
      {"missing", (dir / "gone.pem").string(), "does not exist"},
      {"a directory", dir.string(), "is not a regular file"},
      {"not PEM", write("der.crt", std::string("\x30\x82\x01\x0a", 4)), "holds no PEM certificate"},
      {"empty", write("empty.pem", ""), "holds no PEM certificate"},
      {"a key, no certificate", write("key.pem", "-----BEGIN PRIVATE KEY-----\nMII\n"),
       "holds no PEM certificate"},
      {"unreadable", unreadable, root ? std::nullopt : std::optional<std::string>("cannot be read")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CAFileProblem(c.path), c.problem);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tamrix::api
