// The random reservoir (SHA-256 over distilled events) and the library-wide
// small generator that stands in for the C library's rand().
#ifndef QUARLE_RANDOM_H
#define QUARLE_RANDOM_H

#include <cstddef>

// Mixes length bytes into the reservoir, creating it (zeroed) when needed.
void DistillRandomEvent(const unsigned char *event, std::size_t length);
// Fills key with length random bytes; seeds the reservoir first when needed.
void GetRandomKey(unsigned char *key, std::size_t length);
// A random value in [0, 1); seeds the reservoir first when needed.
double GetRandomValue();
// Seeds the reservoir from the time, the process and the system's random source.
void InitializeRandomReservoir();
// One more event for the seeding, distilled after the time and the process and
// before the system's random source: start-up installs the resource module's
// (DistillTemporaryFileName), which distils the name of a fresh temporary file
// (the reservoir exists by then, so the name can draw on it). Answers the
// previous one.
using RandomSeedEvent = void (*)();
RandomSeedEvent SetRandomSeedEvent(RandomSeedEvent event);
// Clears and frees the reservoir and its counter (teardown).
void DestroyRandomReservoir();

// The largest value QuarleRandom returns.
constexpr int QuarleRandomMax = 32767;
// The next number of the library-wide generator, in 0..32767. The sequence
// depends only on the seed (1 until SeedQuarleRandom is called).
int QuarleRandom();
// Restarts the generator's sequence from seed.
void SeedQuarleRandom(unsigned int seed);

#endif
