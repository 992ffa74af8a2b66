// The random reservoir: events are distilled into a SHA-256 state from which
// keys and values are drawn; and the library-wide small generator.
#include "quarle/random.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "quarle/error.h"
#include "quarle/memory.h"
#include "quarle/semaphore.h"
#include "quarle/digest.h"

namespace
{
constexpr std::size_t reservoir_size = 32;

SemaphoreInfo *random_semaphore = nullptr;
[[maybe_unused]] const bool random_semaphore_registered = RegisterLibraryRecord(&random_semaphore);
// Read without the lock to decide whether seeding is needed, hence atomic.
std::atomic<unsigned char *> reservoir{nullptr};
uint32_t *counter = nullptr;
// The digest GetRandomValue takes words from, and the next word's index (8
// means used up).
uint32_t value_words[8];
unsigned int value_index = 8;

std::atomic<uint32_t> generator_state{1};
std::atomic<RandomSeedEvent> seed_event{nullptr};

// Under the lock: SHA-256 of the reservoir and the counter (both as they lie in
// memory); the counter then advances.
void DigestReservoir(uint32_t words[8])
{
  SignatureInfo digest;
  InitializeSignatureInfo(&digest);
  UpdateSignature(&digest, reservoir.load(), reservoir_size);
  UpdateSignature(&digest, reinterpret_cast<const unsigned char *>(counter), sizeof(*counter));
  FinalizeSignature(&digest);
  (*counter)++;
  std::memcpy(words, digest.digest, sizeof(digest.digest));
}

template <typename T> void DistillValue(const T &value)
{
  DistillRandomEvent(reinterpret_cast<const unsigned char *>(&value), sizeof(value));
}
} // namespace

void DistillRandomEvent(const unsigned char *event, std::size_t length)
{
  SemaphoreLock lock(&random_semaphore);
  if (reservoir.load() == nullptr || counter == nullptr)
  {
    auto *pool = static_cast<unsigned char *>(AcquireMemory(reservoir_size));
    auto *count = static_cast<uint32_t *>(AcquireMemory(sizeof(uint32_t)));
    if (pool == nullptr || count == nullptr)
      QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed",
                       "UnableToDistillRandomEvent");
    std::memset(pool, 0, reservoir_size);
    *count = 0;
    counter = count;
    reservoir.store(pool);
  }
  SignatureInfo digest;
  InitializeSignatureInfo(&digest);
  UpdateSignature(&digest, reservoir.load(), reservoir_size);
  if (event != nullptr)
    UpdateSignature(&digest, event, length);
  FinalizeSignature(&digest);
  std::memcpy(reservoir.load(), digest.digest, reservoir_size);
}

void GetRandomKey(unsigned char *key, std::size_t length)
{
  if (reservoir.load() == nullptr)
    InitializeRandomReservoir();
  if (key == nullptr)
    return;
  SemaphoreLock lock(&random_semaphore);
  while (length != 0)
  {
    uint32_t words[8];
    DigestReservoir(words);
    const std::size_t n = length < reservoir_size ? length : reservoir_size;
    std::memcpy(key, words, n);
    key += n;
    length -= n;
  }
}

double GetRandomValue()
{
  if (reservoir.load() == nullptr)
    InitializeRandomReservoir();
  SemaphoreLock lock(&random_semaphore);
  for (;;)
  {
    if (value_index == 8)
    {
      DigestReservoir(value_words);
      value_index = 0;
    }
    const uint32_t word = value_words[value_index++];
    // The largest word would give exactly 1.
    if (word != 0xFFFFFFFFU)
      return static_cast<double>(word) / 4294967295.0;
  }
}

void InitializeRandomReservoir()
{
  DistillValue(static_cast<uint32_t>(std::time(nullptr)));
  const double seconds = GetProcessUserTime() + GetSystemClockSeconds();
  DistillValue(static_cast<uint32_t>(static_cast<int64_t>(seconds)));
  DistillValue(static_cast<uint32_t>(getpid()));
  DistillValue(reinterpret_cast<uintptr_t>(counter));
  if (RandomSeedEvent event = seed_event.load(); event != nullptr)
    event();
  const int source = open("/dev/random", O_RDONLY | O_CLOEXEC);
  if (source >= 0)
  {
    unsigned char entropy[MaxTextSize];
    std::memset(entropy, 0, sizeof(entropy));
    ssize_t count = read(source, entropy, sizeof(entropy));
    (void)count;
    close(source);
    DistillRandomEvent(entropy, sizeof(entropy));
    std::memset(entropy, 0, sizeof(entropy));
  }
}

RandomSeedEvent SetRandomSeedEvent(RandomSeedEvent event)
{
  return seed_event.exchange(event);
}

void DestroyRandomReservoir()
{
  {
    SemaphoreLock lock(&random_semaphore);
    unsigned char *pool = reservoir.exchange(nullptr);
    if (pool != nullptr)
      std::memset(pool, 0, reservoir_size);
    ReleaseMemory(&pool);
    if (counter != nullptr)
      *counter = 0;
    ReleaseMemory(&counter);
    std::memset(value_words, 0, sizeof(value_words));
    value_index = 8;
  }
  DestroySemaphoreInfo(&random_semaphore);
}

int QuarleRandom()
{
  // The linear congruential generator of the C standard's example rand():
  // portable, and the same sequence for a seed on every platform.
  uint32_t state = generator_state.load(std::memory_order_relaxed);
  uint32_t next;
  do
    next = state * 1103515245U + 12345U;
  while (!generator_state.compare_exchange_weak(state, next, std::memory_order_relaxed));
  return static_cast<int>((next >> 16) & 0x7fffU);
}

void SeedQuarleRandom(unsigned int seed)
{
  generator_state.store(seed, std::memory_order_relaxed);
}
