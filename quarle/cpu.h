// The processor features the row kernels may use, read once, and the build
// switches of their vector forms. A module with vector kernels keeps them in
// its <module>_kernels.{h,cpp} as a pair: the fastest form the processor
// runs, chosen from CpuFeaturesInUse(), and the plain form with the same
// results.
#ifndef QUARLE_CPU_H
#define QUARLE_CPU_H

// The vector forms are written with GCC's intrinsics and target attributes
// for x86-64; other builds take the plain forms alone.
#if defined(__x86_64__) && defined(__GNUC__)
#define QUARLE_X86_KERNELS 1
#endif

#if defined(__SANITIZE_THREAD__)
#define QUARLE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUARLE_THREAD_SANITIZER 1
#endif
#endif

// Hot loops written once in plain C++ are built twice on x86-64, for AVX2 and
// for the baseline, and the loader picks the one the processor runs. These
// clones follow the processor alone, not the limit below. ThreadSanitizer
// builds keep one: the loader's choice runs before the sanitizer is set up.
#if defined(QUARLE_X86_KERNELS) && !defined(QUARLE_THREAD_SANITIZER)
#define QUARLE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUARLE_VECTOR_CLONES
#endif

namespace cpu
{
// Instruction-set extensions beyond the x86-64 baseline (which has SSE2).
struct CpuFeatures
{
  bool ssse3 = false;
  bool avx2 = false;
  bool fma = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512dq = false;
  bool avx512vl = false;
  bool avx512vbmi = false;
};

// The widest kernels the library may take. Tests narrow it to check each form
// of a pair (or of a row of forms) against the others on one machine.
enum class KernelWidth
{
  Plain,  // the plain forms only (the baseline's SSE2 loops stay)
  Avx2,   // up to AVX2 and fused multiply-add, no AVX-512
  Widest, // everything the processor has
};

// The processor's features, read once (thread-safe), less those above the
// width in force.
const CpuFeatures &CpuFeaturesInUse();

// The kernel width in force.
KernelWidth KernelWidthInForce();

// Sets the kernel width while it lives and puts the previous one back after.
// For tests, while no other thread runs library code.
class KernelWidthLimit
{
public:
  explicit KernelWidthLimit(KernelWidth widest);
  ~KernelWidthLimit();
  KernelWidthLimit(const KernelWidthLimit &) = delete;
  KernelWidthLimit &operator=(const KernelWidthLimit &) = delete;

private:
  KernelWidth previous_;
};
} // namespace cpu

#endif
