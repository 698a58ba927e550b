// Decoding helpers for the gateway's JSON bodies.
//
// Bodies are checked whole first (syntax, nesting depth) without building a document, then the
// members of the top-level object are visited in the order they were written, each with its raw
// JSON text, so that records can match keys exactly or else ignoring case (the last one wins)
// and can see a value exactly as it was sent. Nothing here throws.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errs/errs.hpp"

namespace tamrix::api::detail {

// Deeper nesting than this is refused rather than risked.
inline constexpr int kMaxJSONDepth = 10000;

// One member of an object: its decoded key and its value's raw JSON text.
struct RawMember {
  std::string key;
  std::string_view raw;
};

// Checks that `body` is one well-formed JSON value within the depth limit. The error text names
// the position and the problem but never repeats any of the body's content. A stop request ends
// the check with the cancellation error.
errs::error ValidateJSON(std::string_view body, std::stop_token stop = {});

// The JSON type of a well-formed value from its first character: "object", "array", "string",
// "number", "bool" or "null".
std::string_view JSONKind(std::string_view raw);

// The index just past the well-formed JSON value that starts at text[at] (no white space before
// it), found without building anything.
std::size_t ValueEnd(std::string_view text, std::size_t at);

// The members of a well-formed JSON object in document order (duplicates included).
std::vector<RawMember> ObjectMembers(std::string_view rawObject);

// Parses one well-formed value (a member already checked by ValidateJSON).
nlohmann::json ParseValue(std::string_view raw);

// Decodes a record: validates `body`, accepts "null" as "leave everything as it is", refuses any
// other non-object with "cannot decode <kind> into <record>", then calls `member` for every
// member; the first error it returns is the result (later members are still visited). A stop
// request ends the decoding with the cancellation error. The time grows with the body's length.
errs::error DecodeObject(std::string_view body, std::string_view record,
                         const std::function<errs::error(const RawMember&)>& member,
                         std::stop_token stop = {});

// Field decoders: null leaves `out` unchanged; the wrong JSON type is an error naming the field.
errs::error DecodeString(const RawMember& m, std::string& out);
errs::error DecodeBool(const RawMember& m, bool& out);

}  // namespace tamrix::api::detail
