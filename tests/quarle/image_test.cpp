// Image and image-info records: defaults, clones, references, exceptions of a
// sequence, clip masks, colormaps and depth.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quarle/quarle.h"

namespace
{
// Compares all four channels, including opacity, so a colour that differs only in opacity is not
// the same.
bool Same(const PixelPacket &a, const PixelPacket &b)
{
  return a.blue == b.blue && a.green == b.green && a.red == b.red && a.opacity == b.opacity;
}

// Creates a default image that the caller must destroy. Setting columns and rows does not write
// any pixels; tests that need defined pixels call Fill. The name is copied without a length check
// and must fit the filename field.
Image *Frame(const char *name, unsigned long columns = 0, unsigned long rows = 0)
{
  Image *image = AllocateImage(nullptr);
  std::strcpy(image->filename, name);
  image->columns = columns;
  image->rows = rows;
  return image;
}

// Writes one row at a time with the value in all three colour channels and opacity 0. It returns
// void because the ASSERT macros need that, and a failed assertion leaves only this function, not
// the calling test.
void Fill(Image *image, Quantum value)
{
  for (unsigned long y = 0; y < image->rows; y++)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
    ASSERT_NE(q, nullptr);
    for (unsigned long x = 0; x < image->columns; x++)
      q[x] = PixelPacket{value, value, value, 0};
    // Each row is synced before the next one is requested, so that its values reach the image.
    ASSERT_TRUE(SyncImagePixels(image));
  }
}

TEST(ImageRecord, AllocateWithoutOptionsHasTheDefaults)
{
  Image *image = AllocateImage(nullptr);
  EXPECT_EQ(image->storage_class, DirectClass);
  EXPECT_EQ(image->colorspace, RGBColorspace);
  EXPECT_EQ(image->columns, 0u);
  EXPECT_EQ(image->rows, 0u);
  EXPECT_EQ(image->depth, 8u);
  EXPECT_EQ(image->units, PixelsPerInchResolution);
  EXPECT_EQ(image->x_resolution, 72.0);
  EXPECT_EQ(image->y_resolution, 72.0);
  EXPECT_EQ(image->blur, 1.0);
  EXPECT_EQ(image->interlace, NoInterlace);
  EXPECT_EQ(image->compose, OverComposite);
  EXPECT_STREQ(image->format, "QIFF");
  EXPECT_STREQ(image->filename, "");
  EXPECT_EQ(image->reference_count, 1);
  EXPECT_EQ(image->signature, QuarleSignature);
  EXPECT_TRUE(Same(image->background_color, PixelPacket{255, 255, 255, 0}));
  EXPECT_TRUE(Same(image->border_color, PixelPacket{223, 223, 223, 0}));
  EXPECT_TRUE(Same(image->matte_color, PixelPacket{189, 189, 189, 0}));
  EXPECT_EQ(image->timer.state, RunningTimerState);
  // A new image already has a cache, but its class stays undefined until pixels are set.
  ASSERT_NE(image->cache, nullptr);
  EXPECT_EQ(image->cache->storage_class, UndefinedClass);
  EXPECT_NE(image->blob, nullptr);
  EXPECT_EQ(image->previous, nullptr);
  EXPECT_EQ(image->next, nullptr);
  DestroyImage(image);
}

TEST(ImageRecord, ImageInfoDefaultsAndClone)
{
  // This record lives on the stack and is only filled with defaults. The heap records below come
  // from CloneImageInfo and go back through DestroyImageInfo.
  ImageInfo info;
  GetImageInfo(&info);
  EXPECT_EQ(info.adjoin, 1u);
  EXPECT_EQ(info.antialias, 1u);
  EXPECT_EQ(info.depth, 8u);
  EXPECT_EQ(info.interlace, NoInterlace);
  EXPECT_EQ(info.quality, 75u);
  EXPECT_EQ(info.pointsize, 12.0);
  EXPECT_EQ(info.dither, 1u);
  EXPECT_EQ(info.affirm, 0u);
  EXPECT_EQ(info.size, nullptr);
  EXPECT_TRUE(Same(info.background_color, PixelPacket{255, 255, 255, 0}));
  EXPECT_TRUE(Same(info.pen, PixelPacket{0, 0, 0, 0}));
  EXPECT_EQ(info.signature, QuarleSignature);

  // Cloning from null yields a fresh record, which the test then fills with settings that differ
  // from the defaults.
  ImageInfo *source = CloneImageInfo(nullptr);
  source->size = AcquireString("640x480");
  source->density = AcquireString("96");
  source->affirm = 1;
  source->quality = 90;
  source->subimage = 2;
  source->subrange = 3;
  source->group = 7;
  std::strcpy(source->format, "PNM");
  std::string long_name(3000, 'n');
  // Fills the name up to its longest length, MaxTextSize - 1. No terminator is copied, so the last
  // byte of the field must already be zero.
  std::memcpy(source->filename, long_name.c_str(), MaxTextSize - 1);
  source->cache = GetCacheInfo();
  source->attributes = Frame("settings");
  ImageInfo *clone = CloneImageInfo(source);
  EXPECT_STREQ(clone->size, "640x480");
  // Text settings are duplicated, so either record can be destroyed without harming the other.
  EXPECT_NE(clone->size, source->size);
  EXPECT_STREQ(clone->density, "96");
  // The affirm setting is not carried over: the source has 1, but the clone starts at 0.
  EXPECT_EQ(clone->affirm, 0u);
  EXPECT_EQ(clone->quality, 90u);
  EXPECT_EQ(clone->group, 7);
  // The clone's scene range comes from the source's subimage and subrange, here 2 and 3.
  EXPECT_EQ(clone->scene, 2u);
  EXPECT_EQ(clone->number_scenes, 3u);
  EXPECT_STREQ(clone->format, "PNM");
  EXPECT_EQ(std::strlen(clone->filename), MaxTextSize - 1);
  // The cache is shared by reference and its count rises to 2, while the attributes image below is
  // cloned into a separate one.
  EXPECT_EQ(clone->cache, source->cache);
  EXPECT_EQ(source->cache->reference_count, 2);
  ASSERT_NE(clone->attributes, nullptr);
  EXPECT_NE(clone->attributes, source->attributes);
  EXPECT_STREQ(clone->attributes->filename, "settings");
  DestroyImageInfo(clone);
  // Destroying the clone gives back only its own reference, so the source's cache survives.
  EXPECT_EQ(source->cache->reference_count, 1);
  DestroyImageInfo(source);
}

TEST(ImageRecord, AllocateTakesTheOptions)
{
  ImageInfo *info = CloneImageInfo(nullptr);
  std::strcpy(info->filename, "in.pnm");
  std::strcpy(info->format, "PNM");
  info->compression = RLECompression;
  info->depth = 16;
  info->units = PixelsPerCentimeterResolution;
  info->background_color = PixelPacket{1, 2, 3, 4};
  Image *image = AllocateImage(info);
  // The name from the options is stored twice, as the current file name and as the name the image
  // was read from.
  EXPECT_STREQ(image->filename, "in.pnm");
  EXPECT_STREQ(image->read_filename, "in.pnm");
  EXPECT_STREQ(image->format, "PNM");
  EXPECT_EQ(image->compression, RLECompression);
  EXPECT_EQ(image->depth, 16u);
  EXPECT_EQ(image->units, PixelsPerCentimeterResolution);
  EXPECT_TRUE(Same(image->background_color, PixelPacket{1, 2, 3, 4}));

  // Appends a new image after this one. Its scene number is one higher than its predecessor's, 0 +
  // 1 = 1, and both share one blob, whose count becomes 2.
  AllocateNextImage(info, image);
  Image *next = image->next;
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->previous, image);
  EXPECT_EQ(next->scene, 1u);
  EXPECT_EQ(next->blob, image->blob);
  EXPECT_EQ(image->blob->reference_count, 2);
  DestroyImageList(image);
  DestroyImageInfo(info);
}

TEST(ImageRecord, AllocateParsesSizeExtractDensityAndPage)
{
  // In the first case the size sets the tile to 640x480 and its "+100" becomes the offset. The
  // extract geometry then sets the image to 100x50 and the tile's position to 10,20. Without an
  // extract, the image takes its dimensions from the size.
  const struct
  {
    const char *size, *extract, *density, *page;
    unsigned long columns, rows;
    // A page with only an offset, "+5+6", takes its width and height from the size, 64x32, while
    // the paper name "A4" gives 595x842. Without a page option the rectangle stays zero.
    RectangleInfo tile, page_rectangle;
    long offset;
    // A single density number applies to both directions, "96x120" sets them separately, and no
    // density leaves the default of 72.
    double x_resolution, y_resolution;
  } cases[] = {
      {"640x480+100",
       "100x50+10+20",
       nullptr,
       nullptr,
       100,
       50,
       {640, 480, 10, 20},
       {0, 0, 0, 0},
       100,
       72,
       72},
      {"320x200", nullptr, "96", nullptr, 320, 200, {320, 200, 0, 0}, {0, 0, 0, 0}, 0, 96, 96},
      {nullptr, nullptr, "96x120", nullptr, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 96, 120},
      {"64x32", nullptr, nullptr, "+5+6", 64, 32, {64, 32, 0, 0}, {64, 32, 5, 6}, 0, 72, 72},
      {nullptr, nullptr, nullptr, "A4", 0, 0, {0, 0, 0, 0}, {595, 842, 0, 0}, 0, 72, 72},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(testing::Message() << (c.size ? c.size : "-") << " " << (c.page ? c.page : "-"));
    ImageInfo *info = CloneImageInfo(nullptr);
    // Only options present in the case are set, so the others stay null. Heap copies are used
    // because the record owns its strings.
    if (c.size != nullptr)
      info->size = AcquireString(c.size);
    if (c.extract != nullptr)
      info->extract = AcquireString(c.extract);
    if (c.density != nullptr)
      info->density = AcquireString(c.density);
    if (c.page != nullptr)
      info->page = AcquireString(c.page);
    Image *image = AllocateImage(info);
    EXPECT_EQ(image->columns, c.columns);
    EXPECT_EQ(image->rows, c.rows);
    EXPECT_EQ(image->tile_info.width, c.tile.width);
    EXPECT_EQ(image->tile_info.height, c.tile.height);
    EXPECT_EQ(image->tile_info.x, c.tile.x);
    EXPECT_EQ(image->tile_info.y, c.tile.y);
    EXPECT_EQ(image->page.width, c.page_rectangle.width);
    EXPECT_EQ(image->page.height, c.page_rectangle.height);
    EXPECT_EQ(image->page.x, c.page_rectangle.x);
    EXPECT_EQ(image->page.y, c.page_rectangle.y);
    EXPECT_EQ(image->offset, c.offset);
    EXPECT_EQ(image->x_resolution, c.x_resolution);
    EXPECT_EQ(image->y_resolution, c.y_resolution);
    DestroyImage(image);
    DestroyImageInfo(info);
  }
}

TEST(ImageRecord, SameSizeCloneSharesPixelsUntilTheFirstWrite)
{
  Image *image = Frame("source", 4, 3);
  Fill(image, 10);
  // The "%w" must come back unchanged from the clone, so copying attributes must not expand
  // escapes.
  SetImageAttribute(image, "comment", "kept %w");
  image->exception.severity = UndefinedException;
  ThrowException(&image->exception, CorruptImageWarning, "Reason", "Description");
  // Only entry 1 is given a colour and compared later; entry 0 keeps whatever the allocation held.
  image->colormap = static_cast<PixelPacket *>(AcquireMemory(2 * sizeof(PixelPacket)));
  image->colors = 2;
  image->colormap[1] = PixelPacket{5, 6, 7, 0};
  image->montage = AcquireString("10x10");

  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // A size of 0x0 keeps the source's dimensions. The true argument asks for a clone that stands
  // alone, with a blob of its own, unlike the list clone tested further down.
  Image *clone = CloneImage(image, 0, 0, true, &exception);
  ASSERT_NE(clone, nullptr);
  // Both images point to one cache with two references, so no pixels have been copied yet.
  EXPECT_EQ(clone->cache, image->cache);
  EXPECT_EQ(image->cache->reference_count, 2);
  EXPECT_NE(clone->blob, image->blob);
  EXPECT_EQ(clone->exception.severity, CorruptImageWarning);
  EXPECT_STREQ(clone->exception.reason, "Reason");
  EXPECT_STREQ(clone->exception.description, "Description");
  // Unlike the pixels, the colormap is copied at once, so a change to one palette does not reach
  // the other.
  ASSERT_NE(clone->colormap, image->colormap);
  EXPECT_TRUE(Same(clone->colormap[1], PixelPacket{5, 6, 7, 0}));
  EXPECT_STREQ(clone->montage, "10x10");
  const ImageAttribute *comment = GetImageAttribute(clone, "comment");
  ASSERT_NE(comment, nullptr);
  EXPECT_STREQ(comment->value, "kept %w");
  EXPECT_EQ(clone->reference_count, 1);

  // The first write through the clone gives it its own pixels.
  PixelPacket *q = GetImagePixels(clone, 1, 1, 1, 1);
  ASSERT_NE(q, nullptr);
  q->red = 99;
  ASSERT_TRUE(SyncImagePixels(clone));
  // The written clone has moved to its own cache and given up its reference to the shared one. The
  // source therefore still shows 10 where the clone shows 99.
  EXPECT_NE(clone->cache, image->cache);
  EXPECT_EQ(image->cache->reference_count, 1);
  EXPECT_EQ(AcquireOnePixel(image, 1, 1, &exception).red, 10);
  EXPECT_EQ(AcquireOnePixel(clone, 1, 1, &exception).red, 99);
  DestroyExceptionInfo(&exception);
  DestroyImage(clone);
  DestroyImage(image);
}

TEST(ImageRecord, ResizedCloneScalesThePage)
{
  Image *image = Frame("source", 100, 50);
  image->page = RectangleInfo{100, 50, 20, 10};
  Fill(image, 1);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // Both dimensions are halved, so the page shrinks with them: the x offset becomes 20 * 50 / 100
  // = 10 and the y offset 10 * 25 / 50 = 5.
  Image *clone = CloneImage(image, 50, 25, true, &exception);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->columns, 50u);
  EXPECT_EQ(clone->rows, 25u);
  EXPECT_EQ(clone->page.width, 50u);
  EXPECT_EQ(clone->page.height, 25u);
  EXPECT_EQ(clone->page.x, 10);
  EXPECT_EQ(clone->page.y, 5);
  EXPECT_NE(clone->cache, image->cache);
  // A clone of another size gets a new cache with no pixels defined; the source's pixels are
  // neither shared nor scaled.
  EXPECT_EQ(clone->cache->storage_class, UndefinedClass);
  DestroyImage(clone);

  // A negative offset truncates toward zero; a 0x0 source keeps its offset.
  image->page.x = -7;
  clone = CloneImage(image, 50, 25, true, &exception);
  // -7 * 50 / 100 is -3.5, which becomes -3 and not -4.
  EXPECT_EQ(clone->page.x, -3);
  DestroyImage(clone);
  Image *empty = Frame("empty");
  // With zero columns and rows there is no ratio to scale by, so the offset 8,-4 must pass through
  // unchanged.
  empty->page = RectangleInfo{0, 0, 8, -4};
  clone = CloneImage(empty, 30, 20, true, &exception);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->page.x, 8);
  EXPECT_EQ(clone->page.y, -4);
  EXPECT_EQ(clone->columns, 30u);
  EXPECT_EQ(exception.severity, UndefinedException);
  DestroyImage(clone);
  DestroyImage(empty);
  DestroyExceptionInfo(&exception);
  DestroyImage(image);
}

TEST(ImageRecord, ListCloneTakesTheSourcesPlace)
{
  Image *list = NewImageList();
  AppendImageToList(&list, Frame("a"));
  AppendImageToList(&list, Frame("b"));
  AppendImageToList(&list, Frame("c"));
  Image *a = list, *b = a->next, *c = b->next;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // The false argument makes the clone replace its source in the list: the neighbours now point to
  // the clone, and it shares the source's blob instead of getting its own.
  Image *clone = CloneImage(b, 0, 0, false, &exception);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(a->next, clone);
  EXPECT_EQ(c->previous, clone);
  EXPECT_EQ(clone->previous, a);
  EXPECT_EQ(clone->next, c);
  // The source keeps its old links although its neighbours no longer point back. They have to be
  // cleared before it is destroyed on its own.
  EXPECT_EQ(b->previous, a);
  EXPECT_EQ(b->next, c);
  EXPECT_EQ(clone->blob, b->blob);
  // The source frame is now outside the list.
  b->previous = b->next = nullptr;
  DestroyImage(b);
  // The list now holds a, the clone and c.
  EXPECT_EQ(GetImageListLength(a), 3u);
  DestroyExceptionInfo(&exception);
  DestroyImageList(a);
}

TEST(ImageRecord, ReferencesAndModifyImage)
{
  Image *image = Frame("shared", 2, 2);
  Fill(image, 3);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  Image *handle = image;
  // With a single reference there is nobody to protect from changes, so the handle stays on the
  // same image.
  ModifyImage(&handle, &exception);
  EXPECT_EQ(handle, image);
  EXPECT_EQ(ReferenceImage(image), image);
  EXPECT_EQ(image->reference_count, 2);
  // With two references the handle is moved to a clone and the original loses one reference. Each
  // image then has a count of 1 and must be destroyed separately.
  ModifyImage(&handle, &exception);
  ASSERT_NE(handle, image);
  EXPECT_EQ(image->reference_count, 1);
  EXPECT_EQ(handle->reference_count, 1);
  // The separate image still shares the pixels, which are split only at the first write.
  EXPECT_EQ(handle->cache, image->cache);
  DestroyImage(handle);
  DestroyImage(image);
  DestroyExceptionInfo(&exception);
}

TEST(ImageRecord, SequenceExceptions)
{
  Image *list = NewImageList();
  const struct
  {
    ExceptionType severity;
    const char *reason;
  } frames[] = {
      {FileOpenWarning, "First"}, {CorruptImageError, "Second"}, {CorruptImageError, "Third"}};
  for (const auto &f : frames)
  {
    Image *frame = Frame(f.reason);
    ThrowException(&frame->exception, f.severity, f.reason, f.reason);
    AppendImageToList(&list, frame);
  }
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // The most severe exception of the sequence wins, and among equals the earliest frame does, so
  // "Second" is chosen over "Third".
  GetImageException(list, &exception);
  EXPECT_EQ(exception.severity, CorruptImageError);
  EXPECT_STREQ(exception.reason, "Second");
  for (Image *p = list; p != nullptr; p = p->next)
  {
    // Collecting the exception also resets every frame's severity, but leaves the reason text in
    // place.
    EXPECT_EQ(p->exception.severity, UndefinedException);
    EXPECT_NE(p->exception.reason, nullptr);
  }
  DestroyExceptionInfo(&exception);

  // An empty handler takes any report made during this part, and the previous one is restored
  // afterwards so other tests are not affected.
  ErrorHandler previous = SetErrorHandler([](ExceptionType, const char *, const char *) {});
  ThrowException(&list->next->exception, ImageError, "Late", nullptr);
  // The exception sits on the second frame but is found from the head of the list. The call also
  // clears it, so a repeated call returns UndefinedException.
  EXPECT_EQ(CatchImageException(list), ImageError);
  EXPECT_EQ(CatchImageException(list), UndefinedException);
  SetErrorHandler(previous);
  DestroyImageList(list);
}

TEST(ImageRecord, TaintFollowsChangesAndOrigins)
{
  Image *list = NewImageList();
  AppendImageToList(&list, Frame("a.gif"));
  AppendImageToList(&list, Frame("A.GIF"));
  // File names are compared without regard to case, so "a.gif" and "A.GIF" count as the same
  // origin.
  EXPECT_FALSE(IsTaintImage(list));
  std::strcpy(list->next->filename, "b.gif");
  EXPECT_TRUE(IsTaintImage(list));
  // The name is made equal again before the format is changed, and the format is restored before
  // the flag is set, so each check has just one cause of taint.
  std::strcpy(list->next->filename, "a.gif");
  std::strcpy(list->next->format, "PNG");
  EXPECT_TRUE(IsTaintImage(list));
  std::strcpy(list->next->format, "QIFF");
  list->next->taint = 1;
  EXPECT_TRUE(IsTaintImage(list));
  DestroyImageList(list);
}

TEST(ImageRecord, ClipMaskMustMatchTheSize)
{
  Image *image = Frame("image", 3, 2);
  // The mask has as many pixels as the image, 2 * 3 against 3 * 2, so only a comparison of both
  // dimensions can reject it.
  Image *wrong = Frame("mask", 2, 3);
  EXPECT_FALSE(SetImageClipMask(image, wrong));
  EXPECT_EQ(image->exception.severity, ImageError);
  EXPECT_STREQ(image->exception.reason, "UnableToSetImageClipMask");
  EXPECT_STREQ(image->exception.description, "ImageSizeDiffers");
  EXPECT_EQ(image->clip_mask, nullptr);
  Image *right = Frame("mask", 3, 2);
  ASSERT_TRUE(SetImageClipMask(image, right));
  ASSERT_NE(image->clip_mask, nullptr);
  // The image holds a separate mask image, so the caller still owns the one it passed and destroys
  // it below.
  EXPECT_NE(image->clip_mask, right);
  // Passing null removes the mask and counts as success.
  EXPECT_TRUE(SetImageClipMask(image, nullptr));
  EXPECT_EQ(image->clip_mask, nullptr);
  DestroyImage(right);
  DestroyImage(wrong);
  DestroyImage(image);
}

// The clipping path is decoded from the image's attribute and negated into
// its clip mask; a missing path, one that does not decode, or one of another
// size leaves the image without a mask.
TEST(ImageRecord, ClipImageUsesTheClippingPath)
{
  const char *key = "8BIM:1999,2998";
  Image *image = Frame("image", 2, 2);
  // No clipping path has been stored yet, so there is nothing to decode.
  EXPECT_FALSE(ClipImage(image));
  // The path is a plain-text PGM of 2x2 pixels with a maximum of 255.
  ASSERT_TRUE(SetImageAttribute(image, key, "P2\n2 2\n255\n0 255\n255 40\n"));
  ASSERT_TRUE(ClipImage(image));
  ASSERT_NE(image->clip_mask, nullptr);
  // Negation turns 0 into 255, 255 into 0 and 40 into 255 - 40 = 215.
  EXPECT_EQ(GetOnePixel(image->clip_mask, 0, 0).red, 255);
  EXPECT_EQ(GetOnePixel(image->clip_mask, 1, 0).green, 0);
  EXPECT_EQ(GetOnePixel(image->clip_mask, 1, 1).blue, 215);
  // Removes the mask, so that the null checks in the loop cannot be confused by the one set here.
  ASSERT_TRUE(SetImageClipMask(image, nullptr));

  // The first path decodes but is 3x1 instead of 2x2, and the second is not an image at all.
  for (const char *path : {"P2\n3 1\n255\n0 0 0\n", "no image here"})
  {
    SCOPED_TRACE(path);
    // A null value deletes the attribute, so the path from the previous step is gone before the
    // next one is set.
    ASSERT_TRUE(SetImageAttribute(image, key, nullptr));
    ASSERT_TRUE(SetImageAttribute(image, key, path));
    EXPECT_FALSE(ClipImage(image));
    EXPECT_EQ(image->clip_mask, nullptr);
    EXPECT_GE(image->exception.severity, ErrorException);
  }
  DestroyImage(image);
}

TEST(ImageRecord, GrayColormaps)
{
  // The expected grays rise by the whole-number step 255 / (requested - 1). For 3 colours the step
  // is 127 and the last entry 2 * 127 = 254; for 100 it is 2 and the last entry 198. A request for
  // 300 is capped at 256 entries and its step is 255 / 299 = 0, so they are all black.
  const struct
  {
    unsigned long requested;
    unsigned int colors;
    Quantum second, last;
  } cases[] = {{2, 2, 255, 255},   {3, 3, 127, 254}, {16, 16, 17, 255}, {100, 100, 2, 198},
               {256, 256, 1, 255}, {300, 256, 0, 0}, {1, 1, 0, 0}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.requested);
    Image *image = Frame("map");
    ASSERT_TRUE(AllocateImageColormap(image, c.requested));
    EXPECT_EQ(image->storage_class, PseudoClass);
    ASSERT_EQ(image->colors, c.colors);
    EXPECT_TRUE(Same(image->colormap[0], PixelPacket{0, 0, 0, 0}));
    // A map of one colour has no second entry to look at.
    if (c.colors > 1)
    {
      EXPECT_EQ(image->colormap[1].red, c.second);
    }
    EXPECT_EQ(image->colormap[c.colors - 1].green, c.last);
    EXPECT_EQ(image->colormap[c.colors - 1].opacity, 0);
    DestroyImage(image);
  }
}

TEST(ImageRecord, DepthAndDisplay)
{
  // Requests are rounded up to the next of 8, 16 and 32, so 12 is stored as 16 and 17 as 32.
  const struct
  {
    unsigned long requested, depth;
  } cases[] = {{1, 8}, {8, 8}, {12, 16}, {16, 16}, {17, 32}, {32, 32}};
  Image *image = Frame("depth");
  for (const auto &c : cases)
  {
    EXPECT_TRUE(SetImageDepth(image, c.requested));
    EXPECT_EQ(image->depth, c.depth) << c.requested;
  }
  // The depth field holds 32 after the last case, yet this image without pixels reports 8, so the
  // answer is not simply the stored field.
  EXPECT_EQ(GetImageDepth(image), 8u);
  EXPECT_FALSE(DisplayImages(nullptr, image));
  EXPECT_EQ(image->exception.severity, MissingDelegateError);
  EXPECT_STREQ(image->exception.reason, "XWindowLibraryIsNotAvailable");
  // The description carries the file name, here "depth", which tells the user which image could
  // not be shown.
  EXPECT_STREQ(image->exception.description, "depth");
  EXPECT_FALSE(DisplayAnimation(nullptr, nullptr));
  DestroyImage(image);
}

// A palette image has its pixels refreshed from its colormap up to a depth of
// 16; deeper requests only requantize, which leaves a small palette alone.
TEST(ImageRecord, DepthRefreshesPalettePixels)
{
  for (const unsigned long depth : {4ul, 12ul, 32ul})
  {
    SCOPED_TRACE(depth);
    Image *image = Frame("palette", 2, 1);
    ASSERT_TRUE(AllocateImageColormap(image, 2));
    // The pixels start out black, like entry 0 of the new palette, so a later difference can only
    // come from the changed entry.
    Fill(image, 0);
    image->colormap[0].red = 200; // the pixels still show black
    EXPECT_TRUE(SetImageDepth(image, depth));
    EXPECT_EQ(image->storage_class, PseudoClass);
    // The requests for 4 and 12 copy the new red of 200 into the pixels, while 32 leaves them at
    // 0. The limit of 16 applies to the requested depth.
    EXPECT_EQ(GetOnePixel(image, 1, 0).red, depth <= 16 ? 200 : 0);
    DestroyImage(image);
  }
}
} // namespace
