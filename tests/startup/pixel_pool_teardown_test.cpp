// Teardown gives the pooled pixel memory back to the system; start-up makes
// grants of memory trim the pool.
#include <gtest/gtest.h>

#include "quarle/handles.h"
#include "quarle/pixel_pool.h"
#include "quarle/quarle.h"

namespace
{
// Writes the pixels of a new columns x rows image and destroys it, which
// leaves its pixel memory in the pool.
bool PoolPixelsOf(unsigned long columns, unsigned long rows)
{
  ImagePtr image(AllocateImage(nullptr));
  image->columns = columns;
  image->rows = rows;
  return SetImagePixels(image.get(), 0, 0, columns, rows) != nullptr &&
         SyncImagePixels(image.get());
}

TEST(StartupLifecycle, TeardownDrainsThePixelMemoryPool)
{
  InitializeQuarle(nullptr);
  ASSERT_TRUE(PoolPixelsOf(1200, 1000));
  EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 1u);
  DestroyQuarle();
  EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 0u);
  EXPECT_EQ(GetPixelMemoryPoolInfo().bytes, 0u);
}

// The resource table trims the pool through a hook; start-up installs it
// again, so grants of memory make room even after it was taken away.
TEST(StartupLifecycle, StartUpMakesMemoryGrantsTrimThePool)
{
  const MemoryRoomHook saved = SetMemoryRoomHook(nullptr);
  InitializeQuarle(nullptr);
  const unsigned long limit = GetQuarleResourceLimit(MemoryResource);
  SetQuarleResourceLimit(MemoryResource, 64);
  ASSERT_TRUE(PoolPixelsOf(1000, 1000));
  ASSERT_EQ(GetPixelMemoryPoolInfo().blocks, 1u);
  const SignedSize grant = SignedSize(61) << 20;
  ASSERT_TRUE(AcquireQuarleResource(MemoryResource, grant));
  EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 0u) << "the pool and memory in use exceed 64 MB";
  ReleaseQuarleResource(MemoryResource, grant);
  SetQuarleResourceLimit(MemoryResource, limit);
  DestroyQuarle();
  SetMemoryRoomHook(saved);
}
} // namespace
