// Test entry point shared by every test program.
#include <gtest/gtest.h>

#include "quarle/startup.h"

// Sanitizer settings the tests rely on, so that a plain ctest run behaves like
// ./build.sh test: allocation failures come back as null (tests check that
// huge requests fail cleanly) and leaks fail the run.
extern "C" const char *__asan_default_options()
{
  return "detect_leaks=1:allocator_may_return_null=1";
}
extern "C" const char *__ubsan_default_options()
{
  return "print_stacktrace=1:halt_on_error=1";
}

// Leaks the checker ignores: process-lifetime state of third-party libraries.
// Ghostscript, run in process through libgs, loads the fontconfig
// configuration once and never frees it.
extern "C" const char *__lsan_default_suppressions()
{
  return "leak:libfontconfig.so\n";
}

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  // The tests call the library without starting it, with the hooks a started
  // program has.
  InstallQuarleHooks();
  return RUN_ALL_TESTS();
}
