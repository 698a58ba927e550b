// Manifests for the end-to-end tests of `admin onboard`: valid partner rows in every format.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/e2e_util.hpp"

namespace tamrix::e2e {

// The header of a full CSV manifest, with or without the password column.
inline std::string OnboardHeader(bool password) {
  return std::string(
             "companyname,email,taxid,countrycode,jurisdiction,username,useremail,name,surname,"
             "phonenumber,address,websiteurl,documentnumber,documenttype") +
         (password ? ",password" : "");
}

// The password of partner `i` in manifests that carry passwords.
inline std::string PartnerPassword(int i) {
  return fmt::format("Partner-secret-{:04}!", i);
}

// The values of partner `i` in header order.
inline std::vector<std::string> OnboardValues(int i, bool password) {
  std::vector<std::string> v = {fmt::format("Acme {} d.o.o.", i),
                                fmt::format("office{}@acme.example", i),
                                fmt::format("44000000{:05}", i),
                                "BA",
                                "BA",
                                fmt::format("admin{}", i),
                                fmt::format("admin{}@acme.example", i),
                                "Ana",
                                "Anic",
                                "+387 33 123 456",
                                fmt::format("Street {}", i),
                                fmt::format("https://acme{}.example", i),
                                fmt::format("BR-{:05}", i),
                                "BusinessRegistration"};
  if (password) v.push_back(PartnerPassword(i));
  return v;
}

// A CSV manifest of partners `from` to `to`.
inline std::string OnboardCSV(int from, int to, bool password = true) {
  std::string out = OnboardHeader(password) + "\n";
  for (int i = from; i <= to; ++i) {
    auto v = OnboardValues(i, password);
    std::string line;
    for (std::size_t k = 0; k < v.size(); ++k) line += (k ? "," : "") + v[k];
    out += line + "\n";
  }
  return out;
}

// The rows as JSON objects (keys as the CSV header names them).
inline std::vector<nlohmann::ordered_json> OnboardObjects(int from, int to, bool password = true) {
  auto names = util::Split(OnboardHeader(password), ',');
  std::vector<nlohmann::ordered_json> out;
  for (int i = from; i <= to; ++i) {
    auto v = OnboardValues(i, password);
    nlohmann::ordered_json o;
    for (std::size_t k = 0; k < v.size(); ++k) o[names[k]] = v[k];
    out.push_back(o);
  }
  return out;
}

}  // namespace tamrix::e2e
