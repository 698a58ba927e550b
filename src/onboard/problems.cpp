/*
 * Builds an ordered JSON document from the checker's listed problems. Column and value become null
 * where a problem has none, beside the manifest path and the full problem count.
 */
#include "onboard/problems.hpp"

namespace tamrix::onboard {

nlohmann::ordered_json ProblemsJSON(const std::string& manifest, const ManifestChecker& checker) {
  auto list = nlohmann::ordered_json::array();
  for (const Problem& p : checker.ListedProblems()) {
    list.push_back(
        {{"line", p.line},
         {"column", p.column.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(p.column)},
         {"value", p.value ? nlohmann::ordered_json(*p.value) : nlohmann::ordered_json()},
         {"message", p.message}});
  }
  // problemCount can exceed the list's length, since the checker keeps only the first problems.
  return {{"manifest", manifest}, {"problemCount", checker.ProblemCount()}, {"problems", std::move(list)}};
}

}  // namespace tamrix::onboard
