// The processor features the row kernels may use, read once, the build
// switches of their vector forms, and the one switch tests narrow them with.
//
// A module with fast paths keeps them in its own room, <module>_kernels.h and
// <module>_kernels.cpp, in a namespace named after the module (resize,
// gray_row, packed_row, png_filter, ...). Each kernel comes as a pair:
// - X, which chooses its form itself from CpuFeaturesInUse(), at every call
//   (or once per plan it makes, as resize's row pairs do), so that a
//   KernelWidthLimit set before the call switches its form;
// - XPlain, the plain form, with the same results.
// Where a test must know whether a vector form runs (to skip), the kernel
// header declares <Kernel>VectorRuns(). The operations call X alone: they
// read no processor feature, test no macro below and call no VectorRuns().
// QUARLE_X86_KERNELS, QUARLE_VECTOR_CLONES and CpuFeaturesInUse() appear in
// the *_kernels.cpp files only (and here).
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
// So do clang builds (the fuzz program's): clang names the entry that picks
// a clone "F.ifunc" instead of "F", so a kernel called from another unit
// would find no symbol to link to.
#if defined(QUARLE_X86_KERNELS) && !defined(QUARLE_THREAD_SANITIZER) && !defined(__clang__)
#define QUARLE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUARLE_VECTOR_CLONES
#endif

// The target attributes of the vector forms, named once: one for each set of
// the features of CpuFeatures below that a form is built for. A function so
// marked runs only where CpuFeaturesInUse() has every feature its name lists
// (an AVX-512 name lists the extensions beyond F, which each takes too).
#ifdef QUARLE_X86_KERNELS
#define QUARLE_TARGET_SSSE3 __attribute__((target("ssse3")))
#define QUARLE_TARGET_AVX2 __attribute__((target("avx2")))
#define QUARLE_TARGET_AVX2_FMA __attribute__((target("avx2,fma")))
#define QUARLE_TARGET_AVX512F __attribute__((target("avx512f")))
#define QUARLE_TARGET_AVX512F_FMA __attribute__((target("avx512f,fma")))
#define QUARLE_TARGET_AVX512BW __attribute__((target("avx512f,avx512bw")))
#define QUARLE_TARGET_AVX512BW_FMA __attribute__((target("avx512f,avx512bw,fma")))
#define QUARLE_TARGET_AVX512BW_VL __attribute__((target("avx512f,avx512bw,avx512vl")))
#define QUARLE_TARGET_AVX512BW_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))
#define QUARLE_TARGET_AVX512DQ __attribute__((target("avx512f,avx512dq")))
#define QUARLE_TARGET_AVX512DQ_FMA __attribute__((target("avx512f,avx512dq,fma")))
#define QUARLE_TARGET_AVX512BW_DQ_VL_VBMI_FMA                                                      \
  __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw,avx512vbmi,fma")))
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

// Sets the kernel width while it lives and puts the previous one back after:
// the one switch between the forms of every kernel and the plain roads. For
// tests, while no other thread runs library code.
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
