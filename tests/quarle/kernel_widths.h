// The widths at which the tests of the kernel rooms run each case: the widest
// form the processor offers, the AVX2 form and the plain one.
#ifndef TESTS_QUARLE_KERNEL_WIDTHS_H
#define TESTS_QUARLE_KERNEL_WIDTHS_H

#include "quarle/cpu.h"

namespace fixture
{
inline constexpr cpu::KernelWidth kKernelWidths[] = {
    cpu::KernelWidth::Widest, cpu::KernelWidth::Avx2, cpu::KernelWidth::Plain};
} // namespace fixture

#endif
