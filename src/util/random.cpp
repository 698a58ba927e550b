/*
 * Wraps getrandom and builds identifiers on it. If getrandom fails, NewUUIDv4 and RandomHex fall
 * back to the per-thread Mersenne Twister, which is seeded from getrandom or else from
 * std::random_device.
 */
#include "util/random.hpp"

#include <sys/random.h>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace tamrix::util {

errs::Result<void> CryptoRandom(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      // After a signal interruption the call is retried; a short read advances p and loops until n
      // reaches zero.
      if (errno == EINTR) continue;
      return errs::fail(errs::Errorf("getrandom: {}", std::strerror(errno)));
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

uint64_t FastRandomU64() {
  thread_local std::mt19937_64 gen = [] {
    uint64_t seed = 0;
    if (!CryptoRandom(&seed, sizeof seed)) seed = static_cast<uint64_t>(std::random_device{}());
    return std::mt19937_64(seed);
  }();
  return gen();
}

std::string NewUUIDv4() {
  unsigned char b[16];
  if (!CryptoRandom(b, sizeof b)) {
    for (auto& c : b) c = static_cast<unsigned char>(FastRandomU64());
  }
  // These lines set the version nibble to 4 (0100) and the top two variant bits to 10.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

std::string RandomHex(std::size_t n) {
  // Each byte gives two digits, so an odd n rounds up and the last digit is cut off: n = 5 reads 3
  // bytes, makes 6 digits and keeps 5.
  std::string bytes((n + 1) / 2, '\0');
  if (!CryptoRandom(bytes.data(), bytes.size())) {
    for (auto& c : bytes) c = static_cast<char>(FastRandomU64());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  out.resize(n);
  return out;
}

}  // namespace tamrix::util
