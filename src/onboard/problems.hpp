// The problems that stop a manifest before anything is sent, as a document for programs.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "onboard/plan.hpp"

namespace tamrix::onboard {

// {"manifest": PATH, "problemCount": N, "problems": [{"line", "column", "value", "message"}, ...]}:
// the problems the checker listed (at most kMaxListedProblems; problemCount counts them all), in
// the order they were found. "column" and "value" are null where a problem is about no one cell
// (a row with too many fields); a password is never shown, its "value" is null.
nlohmann::ordered_json ProblemsJSON(const std::string& manifest, const ManifestChecker& checker);

}  // namespace tamrix::onboard
