/*
 * Keeps secret bytes in a heap array that is zeroed with SecureZero whenever storage is released
 * or reused: on destruction, move assignment, growth and wipe. size_ counts the bytes in use and
 * capacity_ the bytes allocated, and zeroing covers the whole capacity.
 */
#include "util/secret_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "util/strings.hpp"

namespace tamrix::util {

SecretBuffer::SecretBuffer(std::string_view bytes) {
  grow(bytes.size());
  if (!bytes.empty()) std::memcpy(bytes_.get(), bytes.data(), bytes.size());
  size_ = bytes.size();
}

SecretBuffer::~SecretBuffer() {
  SecureZero(bytes_.get(), capacity_);
}

// The source is left with size and capacity 0, so its destructor zeroes nothing.
SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    // This buffer's own secret is zeroed before its storage is replaced and freed.
    SecureZero(bytes_.get(), capacity_);
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SecretBuffer::grow(std::size_t minCapacity) {
  if (minCapacity <= capacity_) return;
  // Capacity at least doubles, with a floor of 32: growing from 32 bytes to 33 allocates 64.
  std::size_t cap = std::max({minCapacity, capacity_ * 2, std::size_t{32}});
  auto next = std::make_unique<char[]>(cap);  // value-initialised: all zero
  if (size_ > 0) std::memcpy(next.get(), bytes_.get(), size_);
  // The old storage is zeroed before it is freed, so growing leaves no copy behind.
  SecureZero(bytes_.get(), capacity_);
  bytes_ = std::move(next);
  capacity_ = cap;
}

void SecretBuffer::push_back(char c) {
  grow(size_ + 1);
  bytes_[size_++] = c;
}

void SecretBuffer::pop_back() {
  if (size_ == 0) return;
  // Only the removed byte is zeroed; the bytes before it stay.
  SecureZero(&bytes_[--size_], 1);
}

void SecretBuffer::wipe() {
  SecureZero(bytes_.get(), capacity_);
  size_ = 0;
}

void wipe(SecretBuffer& buf) {
  if (!buf.empty()) buf.wipe();
}

void WipeString(std::string& s) {
  SecureZero(s.data(), s.size());
  s.clear();
}

}  // namespace tamrix::util
