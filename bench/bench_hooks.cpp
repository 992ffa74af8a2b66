// Linked into every benchmark program: the benchmarks time the library's work
// without starting it, with the hooks that a started program has, and with
// the kernel width QUARLE_BENCH_KERNEL_WIDTH names (kernel_width.h), which the
// run's context reports as "kernel_width".
#include <benchmark/benchmark.h>

#include "bench/kernel_width.h"
#include "quarle/startup.h"

namespace
{
[[maybe_unused]] const bool hooks_installed = (InstallQuarleHooks(), true);
[[maybe_unused]] const bool width_held =
    (benchmark::AddCustomContext("kernel_width", bench::HoldKernelWidth()), true);
} // namespace
