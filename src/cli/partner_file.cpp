#include "cli/partner_file.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/json_decode.hpp"
#include "config/yaml_util.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"

namespace tamrix::cli {

namespace {

// A request field; its YAML key is its JSON key in lower case.
using FieldRef = api::PartnerField;
constexpr const auto& kFields = api::kPartnerFields;

const FieldRef* fieldByYAMLKey(std::string_view key) {
  for (const auto& f : kFields) {
    // The JSON key in lower case, compared in place.
    if (std::ranges::equal(f.jsonKey, key, [](char j, char y) {
          return std::tolower(static_cast<unsigned char>(j)) == static_cast<unsigned char>(y);
        })) {
      return &f;
    }
  }
  return nullptr;
}

const FieldRef* fieldByJSONKey(std::string_view key) {
  for (const auto& f : kFields) {
    if (f.jsonKey == key) return &f;
  }
  for (const auto& f : kFields) {
    if (util::EqualFold(f.jsonKey, key)) return &f;
  }
  return nullptr;
}

// Decodes YAML into a copy of the request, so a failure leaves `req` as it was.
errs::Result<void> decodeYAML(std::string_view text, api::RegisterPartnerRequest& req) {
  TRY_ASSIGN(YAML::Node root, config::LoadYAML(text));
  if (root.IsNull()) return {};
  if (!root.IsMap()) return errs::fail(errs::error::plain("the document is not a mapping of partner fields"));
  api::RegisterPartnerRequest out = req;
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) continue;
    const FieldRef* f = fieldByYAMLKey(kv.first.Scalar());
    if (!f) continue;
    const YAML::Node& v = kv.second;
    if (v.IsNull()) {
      (out.*(f->member)).clear();
    } else if (v.IsScalar()) {
      out.*(f->member) = v.Scalar();
    } else {
      return errs::fail(errs::Errorf("field {}: expected a text value, found a {}", kv.first.Scalar(),
                                     v.IsMap() ? "mapping" : "list"));
    }
  }
  req = std::move(out);
  return {};
}

errs::Result<void> decodeJSON(std::string_view text, api::RegisterPartnerRequest& req) {
  // The parser's own message quotes the text it stopped at, which can be the password; the
  // validator names only the position and the problem (and bounds the nesting).
  if (errs::error e = api::detail::ValidateJSON(text)) return errs::fail(e);
  // Document order matters: when several keys name one field, the last one in the file wins.
  const auto doc = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_null()) return {};
  if (!doc.is_object())
    return errs::fail(errs::error::plain("the document is not an object of partner fields"));
  api::RegisterPartnerRequest out = req;
  for (const auto& [key, value] : doc.items()) {
    const FieldRef* f = fieldByJSONKey(key);
    if (!f || value.is_null()) continue;
    if (!value.is_string()) {
      return errs::fail(
          errs::Errorf("field {}: expected a string, found {}", util::Quote(key), value.type_name()));
    }
    out.*(f->member) = value.get<std::string>();
  }
  req = std::move(out);
  return {};
}

}  // namespace

errs::Result<void> readPartnerFile(const std::string& path, api::RegisterPartnerRequest& req) {
  // A partner file is a few hundred bytes; a FIFO, a device or a huge file is refused unread.
  constexpr std::size_t kMaxPartnerFileSize = std::size_t{1} << 20;
  auto data = util::ReadInputFile(path, kMaxPartnerFileSize);
  if (!data) return errs::fail(errs::UsageErrorf("read --from-file {}: {}", path, data.error().text()));
  return decodePartnerFile(path, *data, req);
}

errs::Result<void> decodePartnerFile(const std::string& path, std::string_view content,
                                     api::RegisterPartnerRequest& req) {
  const std::string base = util::Basename(path);
  const auto dot = base.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : util::ToLower(base.substr(dot));

  if (ext == ".yml" || ext == ".yaml") {
    if (auto r = decodeYAML(content, req); !r) {
      return errs::fail(errs::UsageErrorf("parse YAML {}: {}", path, r.error().text()));
    }
    return {};
  }
  if (ext == ".json") {
    if (auto r = decodeJSON(content, req); !r) {
      return errs::fail(errs::UsageErrorf("parse JSON {}: {}", path, r.error().text()));
    }
    return {};
  }
  auto asYAML = decodeYAML(content, req);
  if (asYAML) return {};
  auto asJSON = decodeJSON(content, req);
  if (asJSON) return {};
  return errs::fail(errs::UsageErrorf("parse {} as YAML or JSON: {} / {}", path, asYAML.error().text(),
                                      asJSON.error().text()));
}

}  // namespace tamrix::cli
