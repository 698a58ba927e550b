// The partner file of `partner register --from-file`: a YAML or JSON mapping of request fields.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "api/identity.hpp"
#include "errs/errs.hpp"

namespace tamrix::cli {

// Fills `req` from the file at `path`. ".yml"/".yaml" files are YAML (keys: the field names in
// lower case, matched exactly), ".json" files are JSON (keys: the request's JSON keys, matched in
// any letter case, the last match wins); any other file is tried as YAML, then as JSON. Fields the
// file does not name keep their values. Failures are USAGE_ERROR records naming the file. The time
// grows with the file's length; a stop request ends the decoding with the cancellation error.
errs::Result<void> readPartnerFile(const std::string& path, api::RegisterPartnerRequest& req,
                                   const std::stop_token& stop = {});

// The decoding step of readPartnerFile on text already read: `path` gives the format (by its
// extension) and names the file in messages; nothing is opened.
errs::Result<void> decodePartnerFile(const std::string& path, std::string_view content,
                                     api::RegisterPartnerRequest& req, const std::stop_token& stop = {});

}  // namespace tamrix::cli
