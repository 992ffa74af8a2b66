// Writers keep what the image holds: transparency in every format that has a
// variant for it, RGB ICC profiles in PNG, and the caller's image as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <lcms2.h>

#include "quarle/quarle.h"
#include "tests/coders/coder_fixtures.h"

using namespace coder_fixtures;

namespace
{
// A gray PseudoClass image of four levels whose pixels are transparent,
// half transparent or opaque.
ImageListPtr MakeMattePaletteImage(bool opaque = false)
{
  ImageListPtr image(AllocateImage(nullptr));
  image->columns = 12;
  image->rows = 5;
  if (!AllocateImageColormap(image.get(), 4))
    return nullptr;
  for (unsigned long y = 0; y < image->rows; y++)
  {
    PixelPacket *q = SetImagePixels(image.get(), 0, static_cast<long>(y), image->columns, 1);
    IndexPacket *indexes = GetIndexes(image.get());
    if (q == nullptr || indexes == nullptr)
      return nullptr;
    for (unsigned long x = 0; x < image->columns; x++)
    {
      const auto index = static_cast<IndexPacket>((x + y) % 4);
      indexes[x] = index;
      q[x] = image->colormap[index];
      const Quantum opacities[] = {TransparentOpacity, 128, OpaqueOpacity};
      q[x].opacity = opaque ? OpaqueOpacity : opacities[x % 3];
    }
    if (!SyncImagePixels(image.get()))
      return nullptr;
  }
  image->matte = 1;
  return image;
}

// A colormapped image with transparency (gray for SGI) comes back with its
// alpha from every format that can hold it.
TEST(WriterKeeps, TransparencyOfColormappedAndGrayImages)
{
  TempDir dir;
  for (const char *tag : {"TGA", "PCX", "SUN", "SGI"})
  {
    SCOPED_TRACE(tag);
    ImageListPtr image = MakeMattePaletteImage();
    ASSERT_NE(image, nullptr);
    const std::string path = dir.File(std::string("out.") + tag);
    // Without adjoin PCX is a plain file rather than a DCX page list.
    ASSERT_TRUE(EncodeToFile(tag, image.get(), path, [](ImageInfo *info) { info->adjoin = 0; }));
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    auto back = Decode(tag, ReadBytes(path), &exception);
    const std::string reason = exception.reason != nullptr ? exception.reason : "";
    DestroyExceptionInfo(&exception);
    ASSERT_NE(back, nullptr) << reason;
    EXPECT_TRUE(back->matte);
    EXPECT_EQ(Samples(back.get(), true), Samples(image.get(), true));
  }
}

// An RGB ICC profile survives a PNG round trip.
TEST(WriterKeeps, PNGKeepsAnRGBProfile)
{
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  ASSERT_NE(srgb, nullptr);
  cmsUInt32Number size = 0;
  ASSERT_TRUE(cmsSaveProfileToMem(srgb, nullptr, &size));
  Bytes profile(size);
  ASSERT_TRUE(cmsSaveProfileToMem(srgb, profile.data(), &size));
  cmsCloseProfile(srgb);

  auto image = MakeImage(20, 10, PhotoPixel);
  image->color_profile.info = static_cast<unsigned char *>(AcquireMemory(profile.size()));
  ASSERT_NE(image->color_profile.info, nullptr);
  std::memcpy(image->color_profile.info, profile.data(), profile.size());
  image->color_profile.length = profile.size();
  TempDir dir;
  ASSERT_TRUE(EncodeToFile("PNG", image.get(), dir.File("icc.png")));
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  auto back = Decode("PNG", ReadBytes(dir.File("icc.png")), &exception);
  DestroyExceptionInfo(&exception);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->color_profile.length, profile.size());
  EXPECT_EQ(Bytes(back->color_profile.info, back->color_profile.info + profile.size()), profile);
}

// A write that must quantize or change the matte works on a copy: the
// caller's class, colours, matte and pixels stay as they were.
TEST(WriterKeeps, TheCallersImageIsUnchanged)
{
  TempDir dir;
  struct Case
  {
    const char *tag;
    bool palette; // a PseudoClass image with an opaque matte, else true colour
  };
  const Case cases[] = {{"GIF", false}, {"PNG8", false}, {"PNG", true}, {"GIF", true}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(c.tag) + (c.palette ? " palette" : " true colour"));
    ImageListPtr image = c.palette ? MakeMattePaletteImage(true) : MakeImage(40, 30, PhotoPixel);
    ASSERT_NE(image, nullptr);
    const ClassType storage_class = image->storage_class;
    const unsigned int matte = image->matte;
    const unsigned int colors = image->colors;
    const Bytes samples = Samples(image.get(), true);
    ASSERT_TRUE(EncodeToFile(c.tag, image.get(), dir.File("out.img")));
    EXPECT_EQ(image->storage_class, storage_class);
    EXPECT_EQ(image->matte, matte);
    EXPECT_EQ(image->colors, colors);
    EXPECT_EQ(Samples(image.get(), true), samples);
  }
}
} // namespace
