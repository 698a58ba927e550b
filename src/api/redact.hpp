// Keeping the secrets of a call (its password, bearer token, activation token) out of everything
// shown about it. A gateway may echo a secret back in any form it handled it in: as sent, after
// percent-decoding it, percent-encoded again (either case of hex digits, "+" or "%20" for a blank),
// or inside a JSON string ("\/", "\u00NN"). Error lines and traces take secrets out through this
// one function, so both hide the same forms.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::api {

// What is shown in place of a secret.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// Secrets shorter than this are not searched for: a short one matches ordinary words, and
// blanking its letters wherever they occur would mangle the text and spell the secret out. The
// same holds for the decoded form of a secret.
inline constexpr std::size_t kMinRedactedSecretLength = 8;

// `text` with every stretch that reads as one of the `secrets` replaced by [REDACTED]. A stretch
// reads as a secret when decoding it byte by byte, where each byte may stand as itself, as %XX
// (hex in either case), as "+" for a blank, or as a JSON escape (\", \\, \/, \b, \f, \n, \r, \t,
// \uXXXX with surrogate pairs), gives the secret or its percent-decoded form (with "+" kept or
// read as a blank). The text is read once from left to right, the longest stretch first, so the
// time grows with its length times the number of secrets. When `stop` is requested midway, the
// part not yet searched is left out: what is returned never holds an unsearched byte.
std::string ScrubSecrets(std::string_view text, const std::vector<std::string>& secrets,
                         std::stop_token stop = {});

}  // namespace tamrix::api
