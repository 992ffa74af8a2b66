// Linked into every benchmark program: the benchmarks time the library's work
// without starting it, with the hooks that a started program has.
#include "quarle/startup.h"

namespace
{
[[maybe_unused]] const bool hooks_installed = (InstallQuarleHooks(), true);
} // namespace
