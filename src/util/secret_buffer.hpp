// Secrets in memory: a byte buffer that wipes itself, and a guard that wipes an ordinary string
// (for the libraries that want one) when its scope ends.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tamrix::util {

// A growable byte buffer for secrets. Its bytes are zeroed when it is destroyed, when it grows
// (the old storage), and by wipe(). Move-only, so no stray copy is left behind.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::string_view bytes);
  ~SecretBuffer();
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  void push_back(char c);
  // Removes the last byte (zeroing it); does nothing when empty.
  void pop_back();
  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {bytes_.get(), size_}; }

  // Zeroes every byte and empties the buffer; the storage is kept.
  void wipe();

 private:
  void grow(std::size_t minCapacity);
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Overwrites every byte of `buf` with zero and empties it; an empty buffer is left alone.
void wipe(SecretBuffer& buf);

// Zeroes a string's bytes and empties it.
void WipeString(std::string& s);

// Zeroes a string's bytes when the scope ends (for secrets held in ordinary strings). `reserve`,
// for a string about to receive a secret, makes room first, so that typing or appending rarely
// reallocates and leaves copies in freed memory.
class ScopedWipe {
 public:
  explicit ScopedWipe(std::string& s, std::size_t reserve = 0) : s_(s) {
    if (reserve > 0 && s_.empty()) s_.reserve(reserve);
  }
  ~ScopedWipe() { WipeString(s_); }
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;

 private:
  std::string& s_;
};

}  // namespace tamrix::util
