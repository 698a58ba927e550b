// Verification tokens on their way into the query string: escaping is lossless, and whatever the
// client would send (the token as given when it already looks encoded, escaped otherwise) holds
// only characters that cannot end the query component or start another one.
#include <string>

#include "api/identity.hpp"
#include "fuzz_support.hpp"

namespace {

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits are never written
}

// Reverses the escaping ("+" is a blank, "%XX" a byte); false when the text is not well-formed.
bool Unescape(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return false;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (Unreserved(c)) {
      out.push_back(c);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamrix;
  const std::string_view token = fuzz::AsText(data, size);

  const std::string escaped = api::QueryEscape(token);
  std::string decoded;
  FUZZ_CHECK(Unescape(escaped, decoded), "escaped text %s is not well-formed", escaped.c_str());
  FUZZ_CHECK(decoded == token, "escaping loses bytes: %s", escaped.c_str());
  if (escaped.find('%') != std::string::npos && escaped.find('+') == std::string::npos) {
    FUZZ_CHECK(api::looksPercentEncoded(escaped), "escaped text %s is not taken as encoded", escaped.c_str());
  }

  const bool asGiven = api::looksPercentEncoded(token);
  if (asGiven) FUZZ_CHECK(token.find('%') != std::string_view::npos, "no escape in an encoded token");
  const std::string sent = asGiven ? std::string(token) : escaped;
  for (const char c : sent) {
    FUZZ_CHECK(Unreserved(c) || c == '%' || c == '+', "byte 0x%02x would be sent raw",
               static_cast<unsigned char>(c));
  }
  return 0;
}
