// The processor features, read once, and the kernel width in force.
#include "quarle/cpu.h"

#include <atomic>

namespace
{
// Shared by the whole process. Relaxed order is enough, as no other data is published through it.
std::atomic<cpu::KernelWidth> kernel_width{cpu::KernelWidth::Widest};

// The features at each width, from the processor's.
struct FeaturesByWidth
{
  cpu::CpuFeatures widest, avx2, plain;
};

// plain keeps its false defaults, and avx2 receives only the three features below AVX-512. Without
// the x86 kernels all three sets stay false.
FeaturesByWidth ReadFeatures()
{
  FeaturesByWidth features;
#ifdef QUARLE_X86_KERNELS
  __builtin_cpu_init();
  cpu::CpuFeatures &all = features.widest;
  all.ssse3 = __builtin_cpu_supports("ssse3");
  all.avx2 = __builtin_cpu_supports("avx2");
  all.fma = __builtin_cpu_supports("fma");
  all.avx512f = __builtin_cpu_supports("avx512f");
  all.avx512bw = __builtin_cpu_supports("avx512bw");
  all.avx512dq = __builtin_cpu_supports("avx512dq");
  all.avx512vl = __builtin_cpu_supports("avx512vl");
  all.avx512vbmi = __builtin_cpu_supports("avx512vbmi");
  features.avx2.ssse3 = all.ssse3;
  features.avx2.avx2 = all.avx2;
  features.avx2.fma = all.fma;
#endif
  return features;
}
} // namespace

const cpu::CpuFeatures &cpu::CpuFeaturesInUse()
{
  // The processor is read on the first call only, while the width is loaded at each call. A
  // reference obtained earlier therefore does not follow a later change of width.
  static const FeaturesByWidth features = ReadFeatures();
  switch (kernel_width.load(std::memory_order_relaxed))
  {
  case KernelWidth::Plain:
    return features.plain;
  case KernelWidth::Avx2:
    return features.avx2;
  case KernelWidth::Widest:
    break;
  }
  return features.widest;
}

// Stores the given width even if it is wider than the one in force. Nested limits must end in
// reverse order, or a stale width is put back.
cpu::KernelWidthLimit::KernelWidthLimit(KernelWidth widest)
    : previous_(kernel_width.load(std::memory_order_relaxed))
{
  kernel_width.store(widest, std::memory_order_relaxed);
}

cpu::KernelWidthLimit::~KernelWidthLimit()
{
  kernel_width.store(previous_, std::memory_order_relaxed);
}
