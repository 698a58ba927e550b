// Helpers shared by the plain and table renderers for reading a generic JSON tree.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamrix::output::detail {

using Tree = nlohmann::ordered_json;

// The members of an object, keys in ascending byte order.
std::vector<std::pair<std::string, const Tree*>> sortedMembers(const Tree& object);

// The text of a scalar: texts without quotes (invalid UTF-8 replaced), flags as true or false,
// numbers in their shortest JSON form.
std::string scalarText(const Tree& scalar);

}  // namespace tamrix::output::detail
