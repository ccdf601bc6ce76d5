#pragma once
// Hot loops are compiled for the baseline and for AVX2 machines and chosen at load time; the
// arithmetic and its order are the same in both, so results do not depend on the machine.
// The thread sanitizer's runtime cannot run the load-time resolvers, so its builds define
// LYR_NO_TARGET_CLONES and get the baseline only.

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(LYR_NO_TARGET_CLONES)
#define LYR_TARGET_CLONES __attribute__((target_clones("default", "avx2")))
#else
#define LYR_TARGET_CLONES
#endif
