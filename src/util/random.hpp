// Random numbers: the operating system's cryptographic source and a fast generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "errs/errs.hpp"

namespace tamrix::util {

// Fills `buf` from the kernel's cryptographic random source (getrandom).
errs::Result<void> CryptoRandom(void* buf, std::size_t n);
// A fast non-cryptographic 64-bit random number (per-thread generator, seeded once).
uint64_t FastRandomU64();
// A version-4 UUID in canonical lowercase form (36 characters).
std::string NewUUIDv4();
// `n` random lowercase hexadecimal digits from the cryptographic source.
std::string RandomHex(std::size_t n);

}  // namespace tamrix::util
