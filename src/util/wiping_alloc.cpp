/*
 * Zeroes heap blocks before they are freed and wipes finished stack frames and vector registers.
 * WipingFree asks glibc's malloc_usable_size for the block's full size, zeroes that much and frees
 * it. WipingRealloc builds on WipingFree, and so do the binary's operator delete forms. WipeStack
 * caps its request by the stack limit, reserves that many bytes below its own frame with alloca
 * and zeroes them. It then clears the x86-64 vector registers the CPU reports. None of these
 * functions keeps state between calls.
 */
#include "util/wiping_alloc.hpp"

#include <alloca.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>

#include "util/strings.hpp"

namespace tamrix::util {

void WipingFree(void* p) noexcept {
  if (p == nullptr) return;
  // The usable size can exceed the size that was asked for. Zeroing all of it also covers slack
  // bytes that an in-place WipingRealloc may have filled.
  SecureZero(p, ::malloc_usable_size(p));
  std::free(p);
}

void* WipingRealloc(void* p, std::size_t size) noexcept {
  // A null block behaves like plain malloc, as with realloc.
  if (p == nullptr) return std::malloc(size);
  // Size zero frees the block, zeroed, and returns null, so no empty block is left to track.
  if (size == 0) {
    WipingFree(p);
    return nullptr;
  }
  const std::size_t have = ::malloc_usable_size(p);
  // A block that fits where it is stays in place, for shrinking or for growing within the slack.
  // For example, a block with 24 usable bytes asked for 20 or 24 is returned unchanged, so no
  // second copy exists.
  if (size <= have) return p;  // fits where it is: nothing is left behind
  void* q = std::malloc(size);
  if (q == nullptr) return nullptr;  // `p` stays valid, as with realloc
  // Here size > have, so the new block holds all `have` bytes of the old one, slack included.
  std::memcpy(q, p, have);
  // The old block is zeroed before it is freed, so only the new copy holds the data.
  WipingFree(p);
  return q;
}

char* WipingStrdup(const char* s) noexcept {
  // The +1 copies the terminating NUL with the text.
  const std::size_t n = std::strlen(s) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  // On allocation failure the result is null, as with strdup.
  if (copy != nullptr) std::memcpy(copy, s, n);
  return copy;
}

namespace {

#if defined(__x86_64__)
// Registers 16 to 31 exist with AVX-512 only; VZEROALL clears 0 to 15.
[[gnu::target("avx512f")]] void clearUpperVectorRegisters() noexcept {
  // Each of zmm16 to zmm31 is XORed with itself. The clobber list tells the compiler that these
  // registers no longer hold values it placed there.
  asm volatile(
      "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
      "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
      "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
      "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
      "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
      "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
      "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
      "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::
          : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26",
            "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

// VZEROALL clears registers 0 to 15 in full width, and the clobbers mark them as changed.
[[gnu::target("avx")]] void clearAvxRegisters() noexcept {
  asm volatile("vzeroall" ::
                   : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                     "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

// Used when AVX is absent: PXOR clears the 128-bit xmm0 to xmm15.
void clearSseRegisters() noexcept {
  asm volatile(
      "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
      "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
      "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
      "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15" ::
          : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
            "xmm12", "xmm13", "xmm14", "xmm15");
}
#endif

void clearVectorRegisters() noexcept {
#if defined(__x86_64__)
  // The CPU is checked at run time because these functions are compiled for a target feature. The
  // upper 16 registers are cleared first, and the lower 16 right after by whichever path the CPU
  // allows.
  if (__builtin_cpu_supports("avx512f")) clearUpperVectorRegisters();
  if (__builtin_cpu_supports("avx")) {
    clearAvxRegisters();
  } else {
    clearSseRegisters();
  }
#endif
}

}  // namespace

// noinline gives the function its own frame, so the alloca region lies below the caller's frame
// and not inside it.
[[gnu::noinline]] void WipeStack(std::size_t bytes) noexcept {
  rlimit limit{};
  // If the limit cannot be read or is unlimited, `bytes` stays as given.
  if (::getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // For example, an 8 MiB limit caps the wipe at 2 MiB, and the default 128 KiB passes
    // unchanged.
    bytes = std::min<std::size_t>(bytes, limit.rlim_cur / 4);
  }
  SecureZero(alloca(bytes), bytes);
  // The registers are cleared after the stack zeroing, so anything the zeroing or earlier copies
  // left in them is cleared as well.
  clearVectorRegisters();
}

}  // namespace tamrix::util
