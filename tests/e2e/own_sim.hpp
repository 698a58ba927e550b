#pragma once
// A simulator of a suite's own, for suites whose admin password must be one they know (canaries).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "e2e/e2e_util.hpp"

namespace tamrix::e2e {

// Starts an HTTPS simulator whose admin signs in with `password`; null (and a test failure) when
// it does not start.
inline std::unique_ptr<SimProcess> StartSimWithAdmin(const std::string& password) {
  auto started = SimProcess::Start({.https = true, .admins = {{kSimAdmin, password}}});
  if (!started) {
    ADD_FAILURE() << "simulator did not start: " << started.error().text();
    return nullptr;
  }
  return std::make_unique<SimProcess>(std::move(*started));
}

}  // namespace tamrix::e2e
