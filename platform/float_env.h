// The floating-point environment of the calling thread.
#pragma once

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace platform {

// Flushes subnormal numbers to zero on this thread while alive (on x86 with SSE; elsewhere it
// does nothing). Recursive filters fed with silence decay into the subnormal range, where
// arithmetic is many times slower; values that small are far below any audio analysis floor.
class FlushSubnormals {
  public:
#if defined(__SSE2__)
    FlushSubnormals() : saved_(_mm_getcsr()) {
        _mm_setcsr(saved_ | FTZ_DAZ);
    }
    ~FlushSubnormals() {
        _mm_setcsr(saved_);
    }
#else
    FlushSubnormals() = default;
#endif
    FlushSubnormals(const FlushSubnormals&) = delete;
    FlushSubnormals& operator=(const FlushSubnormals&) = delete;

  private:
#if defined(__SSE2__)
    static constexpr unsigned FTZ_DAZ = 0x8040;  // flush-to-zero and denormals-are-zero
    unsigned saved_;
#endif
};

}  // namespace platform
