// The random reservoir: draws follow from the distilled state and the counter;
// and the library-wide small generator.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "quarle/random.h"
#include "quarle/signature.h"

namespace
{
// The state words of SHA-256 over the given byte blocks, as they lie in memory.
std::vector<unsigned char> Words(std::initializer_list<std::vector<unsigned char>> blocks)
{
  SignatureInfo info;
  InitializeSignatureInfo(&info);
  for (const auto &block : blocks)
    UpdateSignature(&info, block.data(), block.size());
  FinalizeSignature(&info);
  std::vector<unsigned char> words(32);
  std::memcpy(words.data(), info.digest, 32);
  return words;
}

std::vector<unsigned char> CounterBytes(uint32_t counter)
{
  std::vector<unsigned char> bytes(4);
  std::memcpy(bytes.data(), &counter, 4);
  return bytes;
}

// A fresh reservoir holding SHA-256(32 zero bytes, "abc").
std::vector<unsigned char> KnownReservoir()
{
  DestroyRandomReservoir();
  const unsigned char event[] = {'a', 'b', 'c'};
  DistillRandomEvent(event, sizeof(event));
  return Words({std::vector<unsigned char>(32, 0), {'a', 'b', 'c'}});
}

TEST(RandomReservoir, KeysFollowReservoirAndCounter)
{
  const std::vector<unsigned char> pool = KnownReservoir();
  // 40 bytes take two digests (counter 0 and 1).
  unsigned char key[40];
  GetRandomKey(key, sizeof(key));
  const auto first = Words({pool, CounterBytes(0)});
  const auto second = Words({pool, CounterBytes(1)});
  EXPECT_EQ(std::memcmp(key, first.data(), 32), 0);
  EXPECT_EQ(std::memcmp(key + 32, second.data(), 8), 0);
  // The counter now stands at 2.
  unsigned char next[4];
  GetRandomKey(next, sizeof(next));
  EXPECT_EQ(std::memcmp(next, Words({pool, CounterBytes(2)}).data(), 4), 0);
  DestroyRandomReservoir();
}

TEST(RandomReservoir, ValuesAreDigestWordsBelowOne)
{
  const std::vector<unsigned char> pool = KnownReservoir();
  const auto words = Words({pool, CounterBytes(0)});
  uint32_t word0;
  std::memcpy(&word0, words.data(), 4);
  EXPECT_DOUBLE_EQ(GetRandomValue(), word0 / 4294967295.0);
  for (int i = 0; i < 10000; i++)
  {
    const double value = GetRandomValue();
    ASSERT_GE(value, 0.0);
    ASSERT_LT(value, 1.0);
  }
  DestroyRandomReservoir();
}

TEST(RandomReservoir, SeedingDiffersBetweenReservoirs)
{
  DestroyRandomReservoir();
  unsigned char a[32], b[32];
  GetRandomKey(a, sizeof(a));
  DestroyRandomReservoir();
  GetRandomKey(b, sizeof(b));
  EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
  DestroyRandomReservoir();
}

TEST(QuarleRandom, StandardSequenceAndReseed)
{
  // The sequence of the C standard's example generator from seed 1.
  SeedQuarleRandom(1);
  const int expected[] = {16838, 5758, 10113, 17515, 31051};
  for (int value : expected)
    EXPECT_EQ(QuarleRandom(), value);
  SeedQuarleRandom(1);
  EXPECT_EQ(QuarleRandom(), 16838);
  SeedQuarleRandom(12345);
  for (int i = 0; i < 100000; i++)
  {
    const int value = QuarleRandom();
    ASSERT_GE(value, 0);
    ASSERT_LE(value, QuarleRandomMax);
  }
}
} // namespace
