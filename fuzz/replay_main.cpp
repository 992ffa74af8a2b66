// Replays fuzz inputs without libFuzzer: every file named, and every regular
// file of every folder named, through one target. Used by CTest on each run.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/harness.h"

// The same sanitizer settings as the tests: allocation failures come back as
// null (decoders must refuse huge requests cleanly) and leaks fail the run.
extern "C" const char *__asan_default_options()
{
  return "detect_leaks=1:allocator_may_return_null=1";
}
extern "C" const char *__ubsan_default_options()
{
  return "print_stacktrace=1:halt_on_error=1";
}

namespace
{
// The files under path in name order: path itself when it is a file, nothing
// when it does not exist (a target may have no crashers yet).
std::vector<std::filesystem::path> CollectInputs(const std::filesystem::path &path)
{
  std::vector<std::filesystem::path> inputs;
  std::error_code error;
  if (std::filesystem::is_regular_file(path, error))
    inputs.push_back(path);
  else if (std::filesystem::is_directory(path, error))
    for (const auto &entry : std::filesystem::recursive_directory_iterator(path, error))
      if (entry.is_regular_file(error))
        inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

bool ReadInput(const std::filesystem::path &path, std::vector<std::uint8_t> *bytes)
{
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return false;
  bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}
} // namespace

// replay --list: prints every target name. replay TARGET PATH...: runs each
// input; exits 0 when all ran (a fault aborts the program), 1 when there was
// no input at all, 2 on bad usage.
int main(int argc, char **argv)
{
  InitializeFuzzHarness(argv[0]);
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0)
  {
    for (const std::string &name : ListFuzzTargets())
      std::printf("%s\n", name.c_str());
    return 0;
  }
  if (argc < 2)
  {
    std::fprintf(stderr, "usage: %s --list | TARGET [FILE|FOLDER]...\n", argv[0]);
    return 2;
  }
  if (!SelectFuzzTarget(argv[1]))
  {
    std::fprintf(stderr, "%s: no fuzz target named \"%s\" (see --list)\n", argv[0], argv[1]);
    return 2;
  }
  std::size_t count = 0;
  for (int i = 2; i < argc; i++)
    for (const std::filesystem::path &input : CollectInputs(argv[i]))
    {
      std::vector<std::uint8_t> bytes;
      if (!ReadInput(input, &bytes))
      {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], input.c_str());
        return 2;
      }
      std::fprintf(stderr, "%s\n", input.c_str());
      FuzzOneInput(bytes.data(), bytes.size());
      count++;
    }
  std::printf("%s: replayed %zu inputs\n", argv[1], count);
  // A replay that found nothing to run points at a misnamed or empty folder.
  return count != 0 ? 0 : 1;
}
