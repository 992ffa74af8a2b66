// Whole-image services: filling and opacity, image types, colormap upkeep,
// channels, textures, gradients, plasma, bounding boxes, comparison, append
// and average.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "quarle/handles.h"
#include "quarle/quarle.h"

namespace
{
// Runs whole-image calls on pictures of a few pixels, so that the expected values can be worked
// out by hand. Solid and Palette build the DirectClass and PseudoClass inputs, and Put changes one
// pixel. Writing goes through a pixel region: request it, fill the returned memory, then call
// SyncImagePixels to store it. Indexes are read with GetImagePixels before GetIndexes, because the
// index array belongs to the region requested last. Frames joined into a list are freed together
// with DestroyImageList.
Image *Solid(unsigned long columns, unsigned long rows, PixelPacket color)
{
  Image *image = AllocateImage(nullptr);
  image->columns = columns;
  image->rows = rows;
  // Size and background must be in place before SetImage fills from them. The colour stays behind
  // as the image's background, which AppendImageList uses later.
  image->background_color = color;
  EXPECT_TRUE(SetImage(image, FullyOpaque));
  return image;
}

// A failed ASSERT in here leaves only Put, not the calling test. Solid and Palette return a value
// and therefore have to use EXPECT.
void Put(Image *image, long x, long y, PixelPacket color)
{
  PixelPacket *q = GetImagePixels(image, x, y, 1, 1);
  ASSERT_NE(q, nullptr);
  *q = color;
  ASSERT_TRUE(SyncImagePixels(image));
}

// A PseudoClass image over a colormap; pixel i takes index indexes[i].
Image *Palette(const std::vector<PixelPacket> &colormap, const std::vector<IndexPacket> &indexes)
{
  Image *image = AllocateImage(nullptr);
  image->columns = indexes.size();
  image->rows = 1;
  EXPECT_TRUE(AllocateImageColormap(image, colormap.size()));
  std::memcpy(image->colormap, colormap.data(), colormap.size() * sizeof(PixelPacket));
  PixelPacket *q = SetImagePixels(image, 0, 0, image->columns, 1);
  IndexPacket *index = GetIndexes(image);
  EXPECT_NE(index, nullptr);
  for (std::size_t i = 0; i < indexes.size(); i++)
  {
    // Index and colour are stored side by side and have to agree, so both come from the same
    // entry. The lookup is unchecked: each index must be below colormap.size().
    index[i] = indexes[i];
    q[i] = colormap[indexes[i]];
  }
  EXPECT_TRUE(SyncImagePixels(image));
  return image;
}

// The initializers run blue, green, red, opacity, which is why 255 stands third in kRed.
constexpr PixelPacket kBlack{0, 0, 0, 0};
constexpr PixelPacket kWhite{255, 255, 255, 0};
constexpr PixelPacket kRed{0, 0, 255, 0};

TEST(ImageUtility, SetImageAndOpacity)
{
  ImagePtr image(Palette({kBlack, kWhite}, {1, 0, 1}));
  ASSERT_TRUE(SetImage(image.get(), FullyOpaque));
  EXPECT_EQ(image->storage_class, PseudoClass);
  EXPECT_FALSE(image->matte);
  EXPECT_EQ(GetOnePixel(image.get(), 0, 0).red, 255); // the default background is white
  ASSERT_NE(GetImagePixels(image.get(), 0, 0, 3, 1), nullptr);
  EXPECT_EQ(GetIndexes(image.get())[0], 0);

  ASSERT_TRUE(SetImage(image.get(), 128));
  EXPECT_EQ(image->storage_class, DirectClass);
  EXPECT_TRUE(image->matte);
  EXPECT_EQ(GetOnePixel(image.get(), 2, 0).opacity, 128);

  // With matte the opacity is scaled; without, it is set.
  image->background_color.opacity = 255;
  // FullyOpaque does not override the 255 in the background, so the fill stores it. Scaling then
  // gives 255 x 128 / 255 = 128; from an opacity of 0 the product would be 0.
  ASSERT_TRUE(SetImage(image.get(), FullyOpaque));
  ASSERT_TRUE(SetImageOpacity(image.get(), 128));
  EXPECT_EQ(GetOnePixel(image.get(), 1, 0).opacity, 128);
  // Clearing matte selects the other branch. The pixels still hold 128, so scaling by 77 would
  // give about 39 instead of the expected 77.
  image->matte = 0;
  ASSERT_TRUE(SetImageOpacity(image.get(), 77));
  EXPECT_TRUE(image->matte);
  EXPECT_EQ(GetOnePixel(image.get(), 1, 0).opacity, 77);
}

TEST(ImageUtility, ImageTypes)
{
  ScopedException exception;
  ImagePtr image(Solid(3, 2, kBlack));
  Put(image.get(), 1, 1, kWhite);
  // Pure black and white is reported as BilevelType even with matte set; the flag shows from the
  // gray step on.
  image->matte = 1;
  EXPECT_EQ(GetImageType(image.get(), &exception.record), BilevelType);
  Put(image.get(), 0, 0, PixelPacket{90, 90, 90, 0});
  EXPECT_EQ(GetImageType(image.get(), &exception.record), GrayscaleMatteType);
  Put(image.get(), 0, 0, kRed);
  EXPECT_EQ(GetImageType(image.get(), &exception.record), PaletteMatteType);
  image->colorspace = CMYKColorspace;
  EXPECT_EQ(GetImageType(image.get(), &exception.record), ColorSeparationMatteType);
  image.reset();

  // Rows that need no colour reduction.
  ImagePtr gray(Solid(2, 2, PixelPacket{40, 40, 40, 0}));
  // The pixels are gray already, so the image stays DirectClass. The same request on the coloured
  // picture of the next test ends as PseudoClass.
  ASSERT_TRUE(SetImageType(gray.get(), GrayscaleType));
  EXPECT_EQ(gray->colorspace, RGBColorspace);
  EXPECT_EQ(gray->storage_class, DirectClass);
  ASSERT_TRUE(SetImageType(gray.get(), TrueColorMatteType));
  EXPECT_TRUE(gray->matte);
  EXPECT_EQ(GetOnePixel(gray.get(), 1, 1).opacity, FullyOpaque);
  gray.reset();

  ImagePtr palette(Palette({kBlack, kRed}, {0, 1}));
  ASSERT_TRUE(SetImageType(palette.get(), PaletteType));
  EXPECT_EQ(palette->storage_class, PseudoClass);
  ASSERT_TRUE(SetImageType(palette.get(), TrueColorType));
  EXPECT_EQ(palette->storage_class, DirectClass);
  EXPECT_EQ(GetOnePixel(palette.get(), 1, 0).red, 255);
}

// Rows of SetImageType that convert colourspaces or quantize, from a
// DirectClass RGB picture of dark red, light gray and blue columns.
TEST(ImageUtility, SetImageTypeConvertsAndQuantizes)
{
  const PixelPacket dark_red{10, 20, 90, 0}, light{200, 200, 200, 0}, blue{255, 0, 0, 0};
  auto picture = [&]
  {
    Image *image = Solid(3, 2, dark_red);
    for (long y = 0; y < 2; y++)
    {
      Put(image, 1, y, light);
      Put(image, 2, y, blue);
    }
    return image;
  };
  struct Case
  {
    ImageType type;
    ColorspaceType colorspace;
    ClassType storage_class;
    bool matte;
  };
  const Case cases[] = {
      {BilevelType, RGBColorspace, PseudoClass, false},
      {GrayscaleType, RGBColorspace, PseudoClass, false},
      {GrayscaleMatteType, RGBColorspace, PseudoClass, true},
      {PaletteType, RGBColorspace, PseudoClass, false},
      {PaletteMatteType, RGBColorspace, PseudoClass, true},
      {ColorSeparationType, CMYKColorspace, DirectClass, false},
      {ColorSeparationMatteType, CMYKColorspace, DirectClass, true},
  };
  ScopedException exception;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.type);
    ImagePtr image(picture());
    ASSERT_TRUE(SetImageType(image.get(), c.type));
    EXPECT_EQ(image->colorspace, c.colorspace);
    EXPECT_EQ(image->storage_class, c.storage_class);
    EXPECT_EQ(image->matte != 0, c.matte);
    // Classifying the result must lead back to the requested type. A grayscale result therefore
    // has to keep a level between 0 and 255, or it would be reported as BilevelType.
    EXPECT_EQ(GetImageType(image.get(), &exception.record), c.type);
  }

  // Bilevel: two gray levels split at mid intensity, dark red and blue black.
  ImagePtr image(picture());
  // Dark red has no channel above 90 and blue weighs little in intensity, so both fall below the
  // middle; light gray at 200 lies above it.
  ASSERT_TRUE(SetImageType(image.get(), BilevelType));
  EXPECT_LE(image->colors, 2u);
  EXPECT_EQ(GetOnePixel(image.get(), 0, 1).red, 0);
  EXPECT_EQ(GetOnePixel(image.get(), 1, 1).green, 255);
  EXPECT_EQ(GetOnePixel(image.get(), 2, 0).blue, 0);

  // Palette: three colours survive quantization exactly.
  image.reset(picture());
  ASSERT_TRUE(SetImageType(image.get(), PaletteType));
  EXPECT_EQ(image->colors, 3u);
  const PixelPacket p = GetOnePixel(image.get(), 2, 1);
  EXPECT_EQ(std::memcmp(&p, &blue, sizeof(p)), 0);

  // A YCbCr picture goes through RGB before it becomes CMYK.
  image.reset(picture());
  ASSERT_TRUE(SetImageColorspace(image.get(), YCbCrColorspace));
  // The label has to say YCbCr here, whatever the call above left in it, or SetImageType would
  // take the pixels for another colourspace.
  image->colorspace = YCbCrColorspace;
  ASSERT_TRUE(SetImageType(image.get(), ColorSeparationMatteType));
  ASSERT_TRUE(SetImageType(image.get(), TrueColorType));
  const PixelPacket back = GetOnePixel(image.get(), 1, 0);
  EXPECT_NEAR(back.red, light.red, 2);
  EXPECT_NEAR(back.blue, light.blue, 2);
}

TEST(ImageUtility, SyncAndCycleColormap)
{
  const std::vector<PixelPacket> four = {kBlack, kRed, PixelPacket{0, 255, 0, 0}, kWhite};
  ImagePtr image(Palette(four, {0, 1, 2, 3}));
  // Each index moves by the given amount modulo the 4 entries: 0 - 1 wraps to 3, and 1 - 1 gives
  // 0. The first pixel now shows entry 3, white.
  ASSERT_TRUE(CycleColormapImage(image.get(), -1));
  ASSERT_NE(GetImagePixels(image.get(), 0, 0, 4, 1), nullptr);
  const IndexPacket *indexes = GetIndexes(image.get());
  EXPECT_EQ(indexes[0], 3);
  EXPECT_EQ(indexes[1], 0);
  EXPECT_EQ(GetOnePixel(image.get(), 0, 0).red, 255);
  EXPECT_EQ(GetOnePixel(image.get(), 0, 0).green, 255);
  ASSERT_TRUE(CycleColormapImage(image.get(), 9)); // 9 = 1 mod 4
  ASSERT_NE(GetImagePixels(image.get(), 0, 0, 4, 1), nullptr);
  EXPECT_EQ(GetIndexes(image.get())[0], 0);

  // A bad index is recorded and replaced by 0.
  ASSERT_NE(GetImagePixels(image.get(), 0, 0, 4, 1), nullptr);
  // SyncImagePixels stores the 9 although the map has 4 entries; SyncImage notices it when looking
  // up the colours. It still returns true, so the problem shows only in image->exception.
  GetIndexes(image.get())[2] = 9;
  ASSERT_TRUE(SyncImagePixels(image.get()));
  EXPECT_TRUE(SyncImage(image.get()));
  EXPECT_STREQ(image->exception.reason, "InvalidColormapIndex");
  ASSERT_NE(GetImagePixels(image.get(), 0, 0, 4, 1), nullptr);
  EXPECT_EQ(GetIndexes(image.get())[2], 0);
  EXPECT_EQ(GetOnePixel(image.get(), 2, 0).red, 0);
  image.reset();

  ImagePtr direct(Solid(1, 1, kRed));
  EXPECT_FALSE(SyncImage(direct.get()));
  direct.reset();

  // A DirectClass image becomes a palette image first: two colours swap.
  ImagePtr two(Solid(2, 1, kBlack));
  Put(two.get(), 1, 0, kRed);
  // With two entries a shift by 1 swaps them in whatever order the colormap was built, so the test
  // need not know that order.
  ASSERT_TRUE(CycleColormapImage(two.get(), 1));
  EXPECT_EQ(two->storage_class, PseudoClass);
  EXPECT_EQ(GetOnePixel(two.get(), 0, 0).red, 255);
  EXPECT_EQ(GetOnePixel(two.get(), 1, 0).red, 0);
}

// Sorting runs from bright to dark, so the grays 10, 255, 100 become 255, 100, 10. Old indexes 0,
// 1, 2 must turn into 2, 0, 1 for the pixels to keep their colours, and each entry's opacity must
// travel with it.
TEST(ImageUtility, SortColormapKeepsOpacity)
{
  const std::vector<PixelPacket> colormap = {PixelPacket{10, 10, 10, 200}, kWhite,
                                             PixelPacket{100, 100, 100, 50}};
  ImagePtr image(Palette(colormap, {0, 1, 2, 0}));
  Put(image.get(), 3, 0, PixelPacket{10, 10, 10, 33}); // the pixel's own opacity
  ASSERT_TRUE(SortColormapByIntensity(image.get()));
  EXPECT_EQ(image->colormap[0].red, 255);
  EXPECT_EQ(image->colormap[1].red, 100);
  EXPECT_EQ(image->colormap[1].opacity, 50);
  EXPECT_EQ(image->colormap[2].red, 10);
  EXPECT_EQ(image->colormap[2].opacity, 200);
  ASSERT_NE(GetImagePixels(image.get(), 0, 0, 4, 1), nullptr);
  const IndexPacket *indexes = GetIndexes(image.get());
  EXPECT_EQ(indexes[0], 2);
  EXPECT_EQ(indexes[1], 0);
  EXPECT_EQ(indexes[2], 1);
  // This pixel uses the entry with opacity 200 but was given 33 by hand; the sort must not
  // overwrite it from the map.
  EXPECT_EQ(GetOnePixel(image.get(), 3, 0).opacity, 33);
  EXPECT_EQ(GetOnePixel(image.get(), 0, 0).red, 10);
}

TEST(ImageUtility, ChannelImage)
{
  struct Case
  {
    ChannelType channel;
    Quantum gray, opacity;
  };
  // The fill {10, 20, 30, 40} differs in each channel, so the gray tells which one was picked;
  // yellow reads the blue 10. The two opacity rows move 40 into the colours and leave 0. The last
  // row's gray is not checked.
  const Case cases[] = {{RedChannel, 30, 40},  {GreenChannel, 20, 40},  {YellowChannel, 10, 40},
                        {MatteChannel, 40, 0}, {OpacityChannel, 40, 0}, {UndefinedChannel, 0, 40}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.channel);
    ImagePtr image(Solid(2, 1, PixelPacket{10, 20, 30, 40}));
    image->matte = 1;
    ASSERT_TRUE(ChannelImage(image.get(), c.channel));
    const PixelPacket p = GetOnePixel(image.get(), 1, 0);
    if (c.channel != UndefinedChannel)
    {
      EXPECT_EQ(p.red, c.gray);
      EXPECT_EQ(p.green, c.gray);
      EXPECT_EQ(p.blue, c.gray);
    }
    EXPECT_EQ(p.opacity, c.opacity);
    EXPECT_EQ(image->colorspace, RGBColorspace);
  }
}

TEST(ImageUtility, TextureAndGradient)
{
  ImagePtr tile(Solid(2, 2, kRed));
  Put(tile.get(), 1, 1, kWhite);
  ImagePtr image(Solid(5, 3, kBlack));
  // Pixel (x, y) takes tile pixel (x mod 2, y mod 2): (3, 1) gets the white (1, 1), and (4, 2)
  // gets the red (0, 0).
  ASSERT_TRUE(TextureImage(image.get(), tile.get()));
  EXPECT_EQ(GetOnePixel(image.get(), 0, 0).red, 255);
  EXPECT_EQ(GetOnePixel(image.get(), 0, 0).blue, 0);
  EXPECT_EQ(GetOnePixel(image.get(), 3, 1).blue, 255); // the white corner of the second tile
  EXPECT_EQ(GetOnePixel(image.get(), 4, 2).red, 255);
  EXPECT_TRUE(TextureImage(image.get(), nullptr));
  // Tiles replace what lies below, opacity included: nothing is blended.
  tile->matte = 1;
  Put(tile.get(), 0, 0, PixelPacket{0, 0, 255, 128});
  ASSERT_TRUE(TextureImage(image.get(), tile.get()));
  const PixelPacket p = GetOnePixel(image.get(), 2, 2);
  EXPECT_EQ(p.red, 255);
  EXPECT_EQ(p.opacity, 128);
  tile.reset();
  image.reset();

  // The ramp follows the pixel's number divided by the pixel count: 0 / 2 gives black, 1 / 2 gives
  // 127.5, rounded to 128. White itself is not reached.
  ImagePtr gradient(Solid(1, 2, kRed));
  ASSERT_TRUE(GradientImage(gradient.get(), &kBlack, &kWhite));
  EXPECT_EQ(GetOnePixel(gradient.get(), 0, 0).green, 0);
  EXPECT_EQ(GetOnePixel(gradient.get(), 0, 1).green, 128); // c = 127.5
}

TEST(ImageUtility, PlasmaFollowsTheLibraryGenerator)
{
  auto render = []
  {
    // Each picture needs its own seeding; a second run would otherwise continue the random
    // sequence and differ.
    SeedQuarleRandom(7);
    ImagePtr image(Solid(9, 9, PixelPacket{128, 128, 128, 0}));
    const SegmentInfo segment{0, 0, 8, 8};
    for (unsigned long depth = 0; depth < 4; depth++)
      PlasmaImage(image.get(), &segment, 1, depth);
    std::vector<unsigned char> pixels(9 * 9 * 3);
    ScopedException exception;
    EXPECT_TRUE(ExportImagePixels(image.get(), 0, 0, 9, 9, "RGB", CharPixel, pixels.data(),
                                  &exception.record));
    EXPECT_EQ(image->storage_class, DirectClass);
    image.reset();
    return pixels;
  };
  const std::vector<unsigned char> first = render();
  EXPECT_EQ(render(), first);
  std::size_t changed = 0;
  for (unsigned char v : first)
    changed += v != 128;
  // More than 121 of the 243 bytes must have changed, since a plasma that does nothing would also
  // repeat exactly.
  EXPECT_GT(changed, first.size() / 2);

  ImagePtr image(Solid(4, 4, kBlack));
  // At depth 0 the answer tells whether the segment is small enough: spans of 0 and 2 give true, a
  // span of 3 gives false.
  const SegmentInfo point{2, 2, 2, 2};
  EXPECT_TRUE(PlasmaImage(image.get(), &point, 1, 0));
  const SegmentInfo small{0, 0, 2, 2};
  EXPECT_TRUE(PlasmaImage(image.get(), &small, 1, 0));
  const SegmentInfo large{0, 0, 3, 3};
  EXPECT_FALSE(PlasmaImage(image.get(), &large, 1, 0));
}

TEST(ImageUtility, BoundingBoxWithFuzzNeverWraps)
{
  // Red 0, 10, 20 in each row with a fuzz of 12: the middle matches both
  // corners, the last differs only from the first and the first only from the
  // last, so the edges found against the two corners cross.
  ScopedException exception;
  ImagePtr image(Solid(3, 2, kBlack));
  for (long y = 0; y < 2; y++)
  {
    Put(image.get(), 1, y, PixelPacket{0, 0, 10, 0});
    Put(image.get(), 2, y, PixelPacket{0, 0, 20, 0});
  }
  image->fuzz = 12.0;
  const RectangleInfo box = GetImageBoundingBox(image.get(), &exception.record);
  // The sizes are unsigned, so crossed edges would turn a negative difference into a huge number.
  // The upper bound catches that without fixing the exact box.
  EXPECT_LE(box.width, image->columns);
  EXPECT_LE(box.height, image->rows);
}

TEST(ImageUtility, BoundingBoxAndComparison)
{
  ScopedException exception;
  ImagePtr image(Solid(6, 5, kWhite));
  RectangleInfo box = GetImageBoundingBox(image.get(), &exception.record);
  EXPECT_EQ(box.width, 0u);
  EXPECT_EQ(box.height, 0u);
  // No pixel differs from the corners, so the box is empty and its position equals the image size,
  // 6 and 5.
  EXPECT_EQ(box.x, 6);
  EXPECT_EQ(box.y, 5);

  ImagePtr reference(CloneImage(image.get(), 0, 0, true, &exception.record));
  ASSERT_NE(reference, nullptr);
  EXPECT_TRUE(IsImagesEqual(image.get(), reference.get()));
  EXPECT_EQ(image->error.mean_error_per_pixel, 0.0);
  EXPECT_EQ(image->error.normalized_maximum_error, 0.0);

  Put(image.get(), 2, 1, kBlack);
  Put(image.get(), 3, 3, kRed);
  box = GetImageBoundingBox(image.get(), &exception.record);
  EXPECT_EQ(box.x, 2);
  EXPECT_EQ(box.y, 1);
  // Both end pixels count: columns 2 to 3 give 3 - 2 + 1 = 2, and rows 1 to 3 give 3.
  EXPECT_EQ(box.width, 2u);
  EXPECT_EQ(box.height, 3u);

  EXPECT_FALSE(IsImagesEqual(image.get(), reference.get()));
  // Two pixels differ: 3 x 255^2 and 2 x 255^2 over 30 pixels.
  EXPECT_DOUBLE_EQ(image->error.mean_error_per_pixel, 5.0 * 65025.0 / 30.0);
  // The largest error of one pixel is divided by 3 x 256^2 = 196608, not 3 x 255^2, so black
  // against white gives about 0.992 rather than 1.
  EXPECT_DOUBLE_EQ(image->error.normalized_maximum_error, 3.0 * 65025.0 / 196608.0);

  reference->matte = 1;
  EXPECT_FALSE(IsImagesEqual(image.get(), reference.get()));
  EXPECT_STREQ(image->exception.description, "ImageOpacityDiffers");
}

TEST(ImageUtility, AppendImageList)
{
  ScopedException exception;
  Image *images = Solid(10, 20, kRed);
  Image *second = Solid(30, 5, kBlack);
  AppendImageToList(&images, second);
  images = GetFirstImageInList(images);

  ImagePtr row(AppendImageList(images, false, &exception.record));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->columns, 40u);
  EXPECT_EQ(row->rows, 20u);
  EXPECT_EQ(GetOnePixel(row.get(), 9, 19).red, 255);
  EXPECT_EQ(GetOnePixel(row.get(), 10, 0).red, 0);
  EXPECT_EQ(GetOnePixel(row.get(), 10, 5).red, 255); // background below the short frame
  // Red in the gap shows that the background comes from the first frame; the second one's is
  // black.
  EXPECT_EQ(GetOnePixel(row.get(), 10, 5).green, 0);
  EXPECT_EQ(row->previous, nullptr);
  EXPECT_EQ(row->next, nullptr);
  row.reset();

  ImagePtr column(AppendImageList(images, true, &exception.record));
  ASSERT_NE(column, nullptr);
  EXPECT_EQ(column->columns, 30u);
  EXPECT_EQ(column->rows, 25u);
  EXPECT_EQ(GetOnePixel(column.get(), 29, 24).red, 0);
  EXPECT_EQ(GetOnePixel(column.get(), 0, 19).red, 255);
  column.reset();

  // Sizes whose sum does not fit are refused before anything is allocated.
  second->columns = ~0UL - 5;
  EXPECT_EQ(AppendImageList(images, false, &exception.record), nullptr);
  EXPECT_STREQ(exception.record.description, "WidthOrHeightExceedsLimit");
  // Only the field was changed, not the pixels, so the true width goes back before the list is
  // freed.
  second->columns = 30;

  ImagePtr single(Solid(2, 2, kRed));
  EXPECT_EQ(AppendImageList(single.get(), false, &exception.record), nullptr);
  single.reset();
  DestroyImageList(images);
}

TEST(ImageUtility, AverageImages)
{
  ScopedException exception;
  Image *images = Solid(3, 2, kBlack);
  AppendImageToList(&images, Solid(3, 2, PixelPacket{255, 255, 255, 255}));
  images = GetFirstImageInList(images);
  ImagePtr average(AverageImages(images, &exception.record));
  ASSERT_NE(average, nullptr);
  const PixelPacket p = GetOnePixel(average.get(), 2, 1);
  // (0 + 255) / 2 = 127.5 is rounded up to 128, for opacity as for the colours.
  EXPECT_EQ(p.red, 128);
  EXPECT_EQ(p.opacity, 128);
  EXPECT_EQ(average->storage_class, DirectClass);
  average.reset();

  AppendImageToList(&images, Solid(3, 3, kBlack));
  EXPECT_EQ(AverageImages(GetFirstImageInList(images), &exception.record), nullptr);
  EXPECT_STREQ(exception.record.description, "ImageWidthsOrHeightsDiffer");
  DestroyImageList(images);
}
} // namespace
