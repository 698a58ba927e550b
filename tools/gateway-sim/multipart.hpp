// A strict reader of multipart/form-data bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"

namespace tamrix::sim {

// One part of a form.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // present when the part is a file
  std::string contentType;              // the part's Content-Type, empty when not given
  std::string data;
};

// The boundary parameter of a "multipart/form-data; boundary=..." content type, or empty when
// the content type is not multipart/form-data or has no boundary.
std::string MultipartBoundary(std::string_view contentType);

// Splits `body` into its parts. A missing boundary, a missing closing delimiter or a part without
// a Content-Disposition name is an error (plain text describing the fault).
errs::Result<std::vector<FormPart>> ParseMultipart(std::string_view boundary, std::string_view body);

}  // namespace tamrix::sim
