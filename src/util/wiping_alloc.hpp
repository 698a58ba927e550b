// Memory that is zeroed once it is no longer used, so that a password or token that passed through
// a string, a JSON document, a request body or a library's buffer does not stay readable in the
// process. Heap blocks are zeroed before they go back to the allocator: the tamrix binary routes
// operator new/delete through these functions, and libcurl gets them as its allocator. Stack
// frames of finished calls are zeroed with WipeStack.
#pragma once

#include <cstddef>

namespace tamrix::util {

// Zeroes the whole usable size of `p` (a block from malloc, calloc, realloc or WipingMalloc),
// then frees it. Null is fine.
void WipingFree(void* p) noexcept;
// Like realloc, but a block that moves is zeroed before it is freed.
void* WipingRealloc(void* p, std::size_t size) noexcept;
// Like strdup; the copy is freed with WipingFree.
char* WipingStrdup(const char* s) noexcept;

// Zeroes up to `bytes` of the calling thread's stack below the caller's frame, where the frames of
// the calls it made lay (at most a quarter of the stack size limit), and the vector registers,
// where copies of the last data moved by memcpy linger (the dynamic linker saves them to the
// stack on the next lazy symbol lookup, at exit at the latest).
void WipeStack(std::size_t bytes = std::size_t{128} * 1024) noexcept;

}  // namespace tamrix::util
