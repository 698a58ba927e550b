// The binary's operator new and delete: plain malloc underneath, but every block is zeroed before
// it is freed (util/wiping_alloc.hpp). Secrets pass through many short-lived strings and buffers
// (request bodies, JSON documents, library internals); this way none of them is left readable in
// freed memory when the command ends.
#include <cstdlib>
#include <new>

#include "util/wiping_alloc.hpp"

namespace {

// Follows the standard operator new loop: retry malloc after each call of the installed
// new_handler, and throw bad_alloc once none is installed.
void* allocate(std::size_t size) {
  // A zero-byte request becomes one byte, so each new returns its own non-null pointer.
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  // For example, size 10 with alignment 64 becomes (10+63)/64*64 = 64, and size 0 becomes 64.
  size = size == 0 ? a : (size + a - 1) / a * a;  // aligned_alloc wants a multiple of the alignment
  for (;;) {
    if (void* p = std::aligned_alloc(a, size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

// Turns bad_alloc, or whatever a new_handler throws, into a null result for the nothrow forms.
template <typename F>
void* noThrow(F&& f) noexcept {
  // The lambda runs inside the try, so the loop and handler calls happen here.
  try {
    return f();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return noThrow([&] { return allocate(size); });
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return noThrow([&] { return allocate(size); });
}
void* operator new(std::size_t size, std::align_val_t align) {
  return allocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocateAligned(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return noThrow([&] { return allocateAligned(size, align); });
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return noThrow([&] { return allocateAligned(size, align); });
}

// Every delete form ends in WipingFree. The sized and aligned forms ignore their extra arguments,
// because WipingFree reads the block's usable size itself and free takes aligned_alloc blocks too.
void operator delete(void* p) noexcept {
  tamrix::util::WipingFree(p);
}
void operator delete[](void* p) noexcept {
  tamrix::util::WipingFree(p);
}
void operator delete(void* p, std::size_t) noexcept {
  tamrix::util::WipingFree(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  tamrix::util::WipingFree(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  tamrix::util::WipingFree(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  tamrix::util::WipingFree(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  tamrix::util::WipingFree(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  tamrix::util::WipingFree(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  tamrix::util::WipingFree(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  tamrix::util::WipingFree(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  tamrix::util::WipingFree(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  tamrix::util::WipingFree(p);
}
