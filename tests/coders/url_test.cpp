// URL pseudo formats: reading web addresses reports that it is not available.
#include <gtest/gtest.h>

#include "tests/common/coder_fixtures.h"

namespace
{
TEST(URLReader, EveryTagReportsTheMissingLibrary)
{
  for (const char *name : {"http://example.org/a.png", "ftp://example.org/a.png", "file:///tmp/a"})
  {
    SCOPED_TRACE(name);
    ScopedException exception;
    ImageInfoPtr info(CloneImageInfo(nullptr));
    CopyFixedText(info->filename, name);
    EXPECT_EQ(ReadImage(info.get(), exception.get()), nullptr);
    EXPECT_EQ(exception.reason(), "Pictorvane must be linked with XML library to support URLs");
    EXPECT_EQ(exception.record.severity, CoderError);
  }
}
} // namespace
