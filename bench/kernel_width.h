// The switch every benchmark program (bench_hooks.cpp) and compare_outputs
// read: QUARLE_BENCH_KERNEL_WIDTH=avx2 (or plain) holds the row kernels to
// that width for the whole run, so that a machine with AVX-512 also measures
// and checks the forms a processor without it takes.
#ifndef QUARLE_BENCH_KERNEL_WIDTH_H
#define QUARLE_BENCH_KERNEL_WIDTH_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "quarle/cpu.h"

namespace bench
{
// Holds the kernels to the width the environment names until the program
// ends; the width's name ("widest" when none is named). An unknown name ends
// the program.
inline const char *HoldKernelWidth()
{
  static std::optional<cpu::KernelWidthLimit> held;
  const char *width = std::getenv("QUARLE_BENCH_KERNEL_WIDTH");
  if (width == nullptr || *width == '\0' || std::strcmp(width, "widest") == 0)
    return "widest";
  if (std::strcmp(width, "avx2") == 0)
    held.emplace(cpu::KernelWidth::Avx2);
  else if (std::strcmp(width, "plain") == 0)
    held.emplace(cpu::KernelWidth::Plain);
  else
  {
    std::fprintf(stderr, "QUARLE_BENCH_KERNEL_WIDTH: \"%s\" is not widest, avx2 or plain\n", width);
    std::exit(2);
  }
  return width;
}
} // namespace bench

#endif
