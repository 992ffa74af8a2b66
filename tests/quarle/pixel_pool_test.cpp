// The pixel memory pool: reused blocks read as zero, growth into spare room
// and past it, the bounds and the memory limit, teardown, and many threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sys/mman.h>
#include <thread>
#include <utility>
#include <vector>

#include "tests/common/pixel_fixture.h"
#include "quarle/pixel_pool.h"
#include "quarle/quarle.h"

namespace
{
using fixture::PoolMarkedBlock;
constexpr std::size_t kMegabyte = std::size_t(1) << 20;

// Starts and ends each test with an empty pool and the memory limit it found.
class PixelMemoryPool : public ::testing::Test
{
protected:
  void SetUp() override { DrainPixelMemoryPool(); }
  void TearDown() override
  {
    SetQuarleResourceLimit(MemoryResource, saved_limit_);
    DrainPixelMemoryPool();
  }

private:
  unsigned long saved_limit_ = GetQuarleResourceLimit(MemoryResource);
};

bool AllZero(const void *block, std::size_t bytes)
{
  const auto *p = static_cast<const unsigned char *>(block);
  return std::all_of(p, p + bytes, [](unsigned char c) { return c == 0; });
}

TEST_F(PixelMemoryPool, ReusedBlocksReadAsZero)
{
  PoolMarkedBlock(4 * kMegabyte);
  ASSERT_EQ(GetPixelMemoryPoolInfo().blocks, 1u);
  // The same size, and a request a little smaller that takes the block whole:
  // the part the caller sees is cleared, and growing into the spare room clears
  // that too.
  for (const std::size_t bytes : {4 * kMegabyte, 4 * kMegabyte - 12345})
  {
    std::size_t mapped = 0;
    void *block = AcquirePixelMemory(bytes, &mapped);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 0u) << "the pooled block serves the request";
    EXPECT_EQ(mapped, 4 * kMegabyte);
    EXPECT_TRUE(AllZero(block, bytes));
    ASSERT_TRUE(ResizePixelMemory(&block, &mapped, bytes, 4 * kMegabyte));
    EXPECT_TRUE(AllZero(block, 4 * kMegabyte));
    std::memset(block, 0xAB, mapped);
    RelinquishPixelMemory(block, mapped);
  }
}

// The owner of a block gives it back to the pool once, wherever it moved to.
TEST_F(PixelMemoryPool, OwnerGivesItsBlockBackOnce)
{
  {
    PixelMemoryBlock first;
    ASSERT_TRUE(first.Acquire(2 * kMegabyte));
    EXPECT_EQ(first.mapped(), 2 * kMegabyte);
    EXPECT_TRUE(AllZero(first.data(), 2 * kMegabyte));
    PixelMemoryBlock second(std::move(first));
    EXPECT_FALSE(first);
    ASSERT_TRUE(second);
    second.as<unsigned char>()[0] = 1;
  }
  EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 1u);
  PixelMemoryBlock again;
  ASSERT_TRUE(again.Acquire(2 * kMegabyte, false));
  EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 0u) << "the pooled block serves the request";
  again.Release();
  EXPECT_FALSE(again);
  EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 1u);
}

TEST_F(PixelMemoryPool, FitsBySizeAndGrowsOrShrinksTheBlock)
{
  // Far smaller or far larger requests leave the pooled block alone.
  PoolMarkedBlock(4 * kMegabyte);
  for (const std::size_t bytes : {1 * kMegabyte, 9 * kMegabyte})
  {
    std::size_t mapped = 0;
    void *block = AcquirePixelMemory(bytes, &mapped);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 1u) << bytes;
    EXPECT_TRUE(AllZero(block, bytes));
    munmap(block, mapped);
  }
  // A smaller pooled block is grown, a much larger one cut down; both read as
  // zero up to the request.
  for (const std::size_t bytes : {6 * kMegabyte, 3 * kMegabyte + 100})
  {
    std::size_t mapped = 0;
    void *block = AcquirePixelMemory(bytes, &mapped);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 0u) << bytes;
    EXPECT_GE(mapped, bytes);
    EXPECT_LE(mapped, bytes + bytes / 4);
    EXPECT_TRUE(AllZero(block, bytes)) << bytes;
    std::memset(block, 0xAB, mapped);
    RelinquishPixelMemory(block, mapped);
  }
}

TEST_F(PixelMemoryPool, ResizeKeepsTheContentAndClearsTheRest)
{
  std::size_t mapped = 0;
  void *block = AcquirePixelMemory(2 * kMegabyte, &mapped);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x5A, mapped);
  // Shrinking within the spare room keeps the block; the bytes past the new
  // size still hold the old marks, which a later growth must clear.
  const std::size_t small = 2 * kMegabyte - 3000;
  ASSERT_TRUE(ResizePixelMemory(&block, &mapped, 2 * kMegabyte, small));
  ASSERT_TRUE(ResizePixelMemory(&block, &mapped, small, 7 * kMegabyte + 1));
  EXPECT_GE(mapped, 7 * kMegabyte + 1);
  const auto *p = static_cast<const unsigned char *>(block);
  EXPECT_TRUE(std::all_of(p, p + small, [](unsigned char c) { return c == 0x5A; }));
  EXPECT_TRUE(AllZero(p + small, 7 * kMegabyte + 1 - small));
  // A large shrink gives the tail back.
  ASSERT_TRUE(ResizePixelMemory(&block, &mapped, 7 * kMegabyte + 1, kMegabyte));
  EXPECT_EQ(mapped, kMegabyte);
  p = static_cast<const unsigned char *>(block);
  EXPECT_TRUE(std::all_of(p, p + kMegabyte, [](unsigned char c) { return c == 0x5A; }));
  RelinquishPixelMemory(block, mapped);
}

TEST_F(PixelMemoryPool, BoundedByCountBytesAndTheMemoryLimit)
{
  std::vector<std::pair<void *, std::size_t>> blocks;
  for (int i = 0; i < 6; i++)
  {
    std::size_t mapped = 0;
    void *block = AcquirePixelMemory(2 * kMegabyte, &mapped);
    ASSERT_NE(block, nullptr);
    blocks.emplace_back(block, mapped);
  }
  for (const auto &[block, mapped] : blocks)
    RelinquishPixelMemory(block, mapped);
  EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 4u);
  DrainPixelMemoryPool();
  EXPECT_EQ(GetPixelMemoryPoolInfo().bytes, 0u);

  // Untouched mappings cost no memory: three of 100 MB and more exceed the
  // 256 MB cap, and the oldest go first.
  std::vector<std::pair<void *, std::size_t>> large;
  for (int i = 0; i < 3; i++)
  {
    std::size_t mapped = 0;
    void *block = AcquirePixelMemory(100 * kMegabyte + std::size_t(i) * 30 * kMegabyte, &mapped);
    ASSERT_NE(block, nullptr);
    large.emplace_back(block, mapped);
  }
  for (const auto &[block, mapped] : large)
    RelinquishPixelMemory(block, mapped);
  EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 1u);
  EXPECT_EQ(GetPixelMemoryPoolInfo().bytes, large.back().second);
  DrainPixelMemoryPool();

  // A block given back under a limit it does not fit in is dropped; so is
  // the pool when the limit is lowered, or when memory granted leaves no room.
  SetQuarleResourceLimit(MemoryResource, 8);
  PoolMarkedBlock(4 * kMegabyte);
  EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 0u) << "more than a quarter of the limit";
  SetQuarleResourceLimit(MemoryResource, 64);
  PoolMarkedBlock(4 * kMegabyte);
  EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 1u);
  ASSERT_TRUE(AcquireQuarleResource(MemoryResource, 61 * kMegabyte));
  EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 0u) << "the pool and memory in use exceed 64 MB";
  ReleaseQuarleResource(MemoryResource, 61 * kMegabyte);
  PoolMarkedBlock(4 * kMegabyte);
  EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 1u);
  SetQuarleResourceLimit(MemoryResource, 12);
  EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 0u);
}

// Through images: a cache made after a larger one of another image was freed
// reads as zero, also in the index area it grows into when it becomes
// PseudoClass, and the accounting of the limits is as without the pool.
TEST_F(PixelMemoryPool, CachesNeverShowPixelsOfEarlierImages)
{
  const SignedSize usage = GetQuarleResource(MemoryResource);
  {
    std::vector<PixelPacket> red(1024 * 1024, fixture::Rgba(255, 0, 0, 7));
    auto image = fixture::MakeImage(1024, 1024, red);
    ASSERT_TRUE(AllocateImageColormap(image.get(), 256));
    PixelPacket *q = GetImagePixels(image.get(), 0, 0, 1024, 1024);
    ASSERT_NE(q, nullptr);
    std::memset(GetIndexes(image.get()), 0xCD, 1024 * 1024);
    ASSERT_TRUE(SyncImagePixels(image.get()));
  }
  EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 1u);
  EXPECT_EQ(GetQuarleResource(MemoryResource), usage);

  ImagePtr fresh(AllocateImage(nullptr));
  fresh->columns = 1024;
  fresh->rows = 1024;
  const PixelPacket *p = GetImagePixels(fresh.get(), 0, 0, 1024, 1024);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 0u);
  EXPECT_TRUE(AllZero(p, 1024 * 1024 * sizeof(PixelPacket)));
  // The index area grows into the spare room of the pooled block, where the
  // indexes of the earlier image lay.
  ASSERT_TRUE(AllocateImageColormap(fresh.get(), 2));
  p = GetImagePixels(fresh.get(), 0, 0, 1024, 1024);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(AllZero(p, 1024 * 1024 * sizeof(PixelPacket)));
  EXPECT_TRUE(AllZero(GetIndexes(fresh.get()), 1024 * 1024));
}

// Blocks and images made and freed from many threads at once: every block and
// cache reads as zero when handed out, and the pool stays within its bounds.
TEST_F(PixelMemoryPool, ManyThreadsAcquireAndRelinquish)
{
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back(
        [t, &failures]
        {
          for (int i = 0; i < 24; i++)
          {
            const std::size_t bytes = kMegabyte + std::size_t((t * 7 + i * 13) % 9) * 200000;
            std::size_t mapped = 0;
            void *block = AcquirePixelMemory(bytes, &mapped);
            if (block == nullptr || !AllZero(block, bytes))
            {
              failures++;
              continue;
            }
            std::memset(block, 0x11 * (t + 1), bytes);
            if (i % 3 == 0 && !ResizePixelMemory(&block, &mapped, bytes, bytes + 300000))
            {
              failures++;
              continue;
            }
            RelinquishPixelMemory(block, mapped);
            if (i % 4 == 0)
            {
              ImagePtr image(AllocateImage(nullptr));
              image->columns = 512;
              image->rows = 520;
              PixelPacket *q = GetImagePixels(image.get(), 0, 0, 512, 520);
              if (q == nullptr || !AllZero(q, 512 * 520 * sizeof(PixelPacket)))
                failures++;
              else
                std::memset(static_cast<void *>(q), 0x77, 512 * 520 * sizeof(PixelPacket));
            }
          }
        });
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  const PixelMemoryPoolInfo info = GetPixelMemoryPoolInfo();
  EXPECT_LE(info.blocks, 4u);
  EXPECT_LE(info.bytes, 256 * kMegabyte);
}
} // namespace
