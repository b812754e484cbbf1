// Function multi-versioning of hot loops: on x86 a loop marked QUENFOLD_AVX2_CLONES is compiled
// twice, once for AVX2 and once for the baseline, and the loader picks the copy the processor
// can run. Elsewhere (ARM, compilers without target_clones) the mark is empty and the one copy
// is built for the target's own baseline. ThreadSanitizer builds take one copy too: the loader
// runs a clone's resolver before the sanitizer's runtime is up, and the instrumented resolver
// crashes the program at start.
#pragma once

#if (defined(__x86_64__) || defined(__i386__)) && defined(__has_attribute) && \
    !defined(__SANITIZE_THREAD__)
#if __has_attribute(target_clones)
#define QUENFOLD_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#define QUENFOLD_HAS_AVX2_CLONE 1
#endif
#endif
#ifndef QUENFOLD_AVX2_CLONES
#define QUENFOLD_AVX2_CLONES
#endif
