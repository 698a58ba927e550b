#include "cli/partner_file.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <map>
#include <string_view>

#include "api/json_decode.hpp"
#include "config/yaml_stream.hpp"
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

// Decodes YAML into a copy of the request, so a failure leaves `req` as it was. The document is
// read as a stream of events and never built: only the values of the fields (and of anchored
// texts an alias may name) are kept, so memory stays within the file's own size.
errs::Result<void> decodeYAML(std::string_view text, api::RegisterPartnerRequest& req,
                              const std::stop_token& stop) {
  TRY(config::CheckYAMLNesting(text));
  api::RegisterPartnerRequest out = req;
  std::map<std::size_t, std::string> anchored;  // anchored texts, by anchor
  bool haveKey = false;                         // inside the mapping: a key was read, its value comes next
  const FieldRef* field = nullptr;
  std::string key;
  int skipFrom = -1;  // the depth of a collection being passed over (a key or an unknown field's value)
  auto onEvent = [&](const config::YAMLEvent& ev) -> errs::error {
    using Kind = config::YAMLEvent::Kind;
    const bool opens = ev.kind == Kind::MapStart || ev.kind == Kind::SequenceStart;
    const bool closes = ev.kind == Kind::MapEnd || ev.kind == Kind::SequenceEnd;
    if ((ev.kind == Kind::Scalar || ev.kind == Kind::Null) && ev.anchor != 0) anchored[ev.anchor] = ev.value;
    if (ev.depth == 0) {
      if (ev.kind == Kind::MapStart || closes || ev.kind == Kind::Null) return {};
      return errs::error::plain("the document is not a mapping of partner fields");
    }
    if (skipFrom >= 0) {
      if (closes && ev.depth == skipFrom) {
        skipFrom = -1;
        haveKey = !haveKey;  // the collection passed over was a key or a value
        if (haveKey) field = nullptr;
      }
      return {};
    }
    if (ev.depth > 1) return {};
    if (!haveKey) {
      haveKey = true;
      field = nullptr;
      key.clear();
      if (opens) {
        skipFrom = ev.depth;  // a key that is not a text names no field
        haveKey = false;
      } else if (ev.kind == Kind::Scalar) {
        key = ev.value;
        field = fieldByYAMLKey(key);
      } else if (ev.kind == Kind::Alias && anchored.contains(ev.anchor)) {
        key = anchored[ev.anchor];
        field = fieldByYAMLKey(key);
      }
      return {};
    }
    haveKey = false;
    if (opens) {
      if (field != nullptr) {
        return errs::Errorf("field {}: expected a text value, found a {}", key,
                            ev.kind == Kind::MapStart ? "mapping" : "list");
      }
      skipFrom = ev.depth;
      haveKey = true;  // flipped back when the collection ends
      return {};
    }
    if (field == nullptr) return {};
    if (ev.kind == Kind::Null) {
      (out.*(field->member)).clear();
    } else if (ev.kind == Kind::Scalar) {
      out.*(field->member) = ev.value;
    } else if (ev.kind == Kind::Alias) {
      auto it = anchored.find(ev.anchor);
      if (it == anchored.end()) {
        return errs::Errorf("field {}: expected a text value, found an alias of a collection", key);
      }
      out.*(field->member) = it->second;
    }
    return {};
  };
  TRY(config::StreamYAML(text, onEvent, config::kMaxYAMLDepth, stop));
  req = std::move(out);
  return {};
}

// The JSON type as a message names it.
std::string_view kindName(std::string_view kind) {
  return kind == "bool" ? "boolean" : kind;
}

errs::Result<void> decodeJSON(std::string_view text, api::RegisterPartnerRequest& req,
                              const std::stop_token& stop) {
  // The members are visited in document order straight from the text (the validator names only
  // the position and the problem, never the text, which can hold the password): when several
  // keys name one field, the last one in the file wins, and no member is looked up by name, so
  // a file of many members costs time in proportion to its length.
  if (errs::error e = api::detail::ValidateJSON(text, stop)) return errs::fail(e);
  const std::string_view kind = api::detail::JSONKind(text);
  if (kind == "null") return {};
  if (kind != "object")
    return errs::fail(errs::error::plain("the document is not an object of partner fields"));
  api::RegisterPartnerRequest out = req;
  errs::error failed = api::detail::DecodeObject(
      text, "partner fields",
      [&out](const api::detail::RawMember& m) -> errs::error {
        const FieldRef* f = fieldByJSONKey(m.key);
        if (!f) return {};
        const std::string_view type = api::detail::JSONKind(m.raw);
        if (type != "string" && type != "null") {
          return errs::Errorf("field {}: expected a string, found {}", util::Quote(m.key), kindName(type));
        }
        return api::detail::DecodeString(m, out.*(f->member));
      },
      stop);
  if (failed) return errs::fail(failed);
  req = std::move(out);
  return {};
}

}  // namespace

errs::Result<void> readPartnerFile(const std::string& path, api::RegisterPartnerRequest& req,
                                   const std::stop_token& stop) {
  // A partner file is a few hundred bytes; a FIFO, a device or a huge file is refused unread.
  constexpr std::size_t kMaxPartnerFileSize = std::size_t{1} << 20;
  auto data = util::ReadInputFile(path, kMaxPartnerFileSize);
  if (!data) return errs::fail(errs::UsageErrorf("read --from-file {}: {}", path, data.error().text()));
  return decodePartnerFile(path, *data, req, stop);
}

errs::Result<void> decodePartnerFile(const std::string& path, std::string_view content,
                                     api::RegisterPartnerRequest& req, const std::stop_token& stop) {
  const std::string base = util::Basename(path);
  const auto dot = base.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : util::ToLower(base.substr(dot));

  if (ext == ".yml" || ext == ".yaml") {
    if (auto r = decodeYAML(content, req, stop); !r) {
      if (errs::IsCanceled(r.error())) return r;
      return errs::fail(errs::UsageErrorf("parse YAML {}: {}", path, r.error().text()));
    }
    return {};
  }
  if (ext == ".json") {
    if (auto r = decodeJSON(content, req, stop); !r) {
      if (errs::IsCanceled(r.error())) return r;
      return errs::fail(errs::UsageErrorf("parse JSON {}: {}", path, r.error().text()));
    }
    return {};
  }
  auto asYAML = decodeYAML(content, req, stop);
  if (asYAML || errs::IsCanceled(asYAML.error())) return asYAML;
  auto asJSON = decodeJSON(content, req, stop);
  if (asJSON || errs::IsCanceled(asJSON.error())) return asJSON;
  return errs::fail(errs::UsageErrorf("parse {} as YAML or JSON: {} / {}", path, asYAML.error().text(),
                                      asJSON.error().text()));
}

}  // namespace tamrix::cli
