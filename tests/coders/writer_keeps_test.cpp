// Writers keep what the image holds: transparency in every format that has a
// variant for it, RGB ICC profiles in PNG, and the caller's image as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <lcms2.h>

#include "quarle/quarle.h"
#include "tests/common/coder_fixtures.h"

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
      const Quantum opacities[] = {FullyTransparent, 128, FullyOpaque};
      q[x].opacity = opaque ? FullyOpaque : opacities[x % 3];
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

// The colormap entries as text, for comparing before and after.
std::string ColormapText(const Image *image)
{
  std::string text;
  for (unsigned long i = 0; image->colormap != nullptr && i < image->colors; i++)
    text += std::to_string(image->colormap[i].red) + "," +
            std::to_string(image->colormap[i].green) + "," +
            std::to_string(image->colormap[i].blue) + ";";
  return text;
}

// A two-colour image whose colormap holds white before black.
ImageListPtr MakeWhiteOnBlackImage()
{
  ImageListPtr image(AllocateImage(nullptr));
  image->columns = 13;
  image->rows = 4;
  if (!AllocateImageColormap(image.get(), 2))
    return nullptr;
  image->colormap[0] = image->colormap[1];
  image->colormap[1] = PixelPacket{};
  image->colormap[1].opacity = FullyOpaque;
  for (unsigned long y = 0; y < image->rows; y++)
  {
    PixelPacket *q = SetImagePixels(image.get(), 0, static_cast<long>(y), image->columns, 1);
    IndexPacket *indexes = GetIndexes(image.get());
    if (q == nullptr || indexes == nullptr)
      return nullptr;
    for (unsigned long x = 0; x < image->columns; x++)
    {
      indexes[x] = static_cast<IndexPacket>((x * 7 + y) % 3 == 0);
      q[x] = image->colormap[indexes[x]];
    }
    if (!SyncImagePixels(image.get()))
      return nullptr;
  }
  return image;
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
  enum Kind
  {
    TrueColour,
    Palette,     // a PseudoClass image with an opaque matte
    WhiteOnBlack // two colours, white first
  };
  struct Case
  {
    const char *tag;
    Kind kind;
  };
  const Case cases[] = {{"GIF", TrueColour},  {"PNG8", TrueColour}, {"PNG", Palette},
                        {"GIF", Palette},     {"MONO", TrueColour}, {"MAP", TrueColour},
                        {"SUN", WhiteOnBlack}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(c.tag) + " kind " + std::to_string(c.kind));
    ImageListPtr image = c.kind == Palette        ? MakeMattePaletteImage(true)
                         : c.kind == WhiteOnBlack ? MakeWhiteOnBlackImage()
                                                  : MakeImage(40, 30, PhotoPixel);
    ASSERT_NE(image, nullptr);
    const ClassType storage_class = image->storage_class;
    const unsigned int matte = image->matte;
    const unsigned int colors = image->colors;
    const Bytes samples = Samples(image.get(), true);
    const std::string colormap = ColormapText(image.get());
    ASSERT_TRUE(EncodeToFile(c.tag, image.get(), dir.File("out.img")));
    EXPECT_EQ(ColormapText(image.get()), colormap);
    EXPECT_EQ(image->storage_class, storage_class);
    EXPECT_EQ(image->matte, matte);
    EXPECT_EQ(image->colors, colors);
    EXPECT_EQ(Samples(image.get(), true), samples);
  }
}
} // namespace
