// Fuzz targets: every registered decoder fed through BlobToImage, and the
// parsers of colour, geometry and configuration texts.
#ifndef QUARLE_FUZZ_HARNESS_H
#define QUARLE_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Starts the library for fuzzing once: quiet hooks, resource limits below the
// fuzzer's memory cap, a private folder for the configuration inputs.
void InitializeFuzzHarness(const char *program);
// Every target name: the tags with a decoder, then the text targets.
std::vector<std::string> ListFuzzTargets();
// Makes name the target of FuzzOneInput; false when no target has that name.
bool SelectFuzzTarget(const std::string &name);
// Runs the selected target on one input. An invariant it breaks aborts.
void FuzzOneInput(const std::uint8_t *data, std::size_t size);

#endif
