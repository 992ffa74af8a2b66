// Teardown gives the pooled pixel memory back to the system.
#include <gtest/gtest.h>

#include "quarle/handles.h"
#include "quarle/pixel_pool.h"
#include "quarle/quarle.h"

namespace
{
TEST(StartupLifecycle, TeardownDrainsThePixelMemoryPool)
{
  InitializeQuarle(nullptr);
  {
    ImagePtr image(AllocateImage(nullptr));
    image->columns = 1200;
    image->rows = 1000;
    ASSERT_NE(SetImagePixels(image.get(), 0, 0, 1200, 1000), nullptr);
    ASSERT_TRUE(SyncImagePixels(image.get()));
  }
  EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 1u);
  DestroyQuarle();
  EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 0u);
  EXPECT_EQ(GetPixelMemoryPoolInfo().bytes, 0u);
}
} // namespace
