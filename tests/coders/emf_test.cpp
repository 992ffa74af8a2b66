// The EMF and WMFWIN32 readers: the enhanced-metafile header sizes the canvas
// and its records are played; old and placeable metafiles take the libwmf way.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/coder_fixtures.h"
#include "tests/coders/metafile_builder.h"
#include "quarle/quarle.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace emf_test
{

namespace
{
using coder_fixtures::Bytes;
using coder_fixtures::TempDir;
using metafile_builder::EmfBuilder;
using metafile_builder::RGB;
using metafile_builder::WmfBuilder;

// The readers want a real file: the bytes go through one.
ImageListPtr ReadFile(const char *tag, const Bytes &bytes, ScopedException *exception,
                      const std::function<void(ImageInfo *)> &adjust = nullptr)
{
  TempDir path_dir;
  const std::string path = path_dir.File("path.emf");
  coder_fixtures::WriteBytes(path, bytes);
  ImageInfoPtr info(CloneImageInfo(nullptr));
  std::snprintf(info->filename, sizeof(info->filename), "%s:%s", tag, path.c_str());
  if (adjust)
    adjust(info.get());
  return ImageListPtr(ReadImage(info.get(), exception->get()));
}

PixelPacket Pixel(const Image *image, long x, long y)
{
  ScopedException exception;
  const PixelPacket *p = AcquireImagePixels(image, x, y, 1, 1, exception.get());
  return p != nullptr ? *p : PixelPacket{};
}

bool IsColor(const PixelPacket &p, int red, int green, int blue)
{
  return p.red == red && p.green == green && p.blue == blue;
}

TEST(EMF, HeaderFrameSizesTheCanvas)
{
  struct Case
  {
    const char *name;
    int right, bottom; // frame, from 0,0, in hundredths of a millimetre
    const char *density;
    const char *size;
    unsigned long columns, rows;
  };
  const Case cases[] = {
      {"one inch by half an inch", 2540, 1270, nullptr, nullptr, 72, 36},
      {"at 300 dpi", 2540, 1270, "300", nullptr, 300, 150},
      {"partial pixels round up", 2541, 100, nullptr, nullptr, 73, 3},
      {"size option", 2540, 1270, nullptr, "300x200", 300, 200},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ScopedException exception;
    ImageListPtr image = ReadFile("EMF", EmfBuilder(0, 0, c.right, c.bottom).Build(), &exception,
                                  [&c](ImageInfo *info)
                                  {
                                    if (c.density != nullptr)
                                      (void)CloneString(&info->density, c.density);
                                    if (c.size != nullptr)
                                      (void)CloneString(&info->size, c.size);
                                  });
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(image->columns, c.columns);
    EXPECT_EQ(image->rows, c.rows);
  }
}

TEST(EMF, RecordsArePlayedOntoTheBackground)
{
  // A frame of 254 x 254 mm at 10 dpi is 100 x 100 pixels, one pixel of the
  // reference device.
  EmfBuilder emf(0, 0, 25400, 25400);
  emf.Device(100, 100, 254, 254)
      .Brush(1, 0, RGB(255, 0, 0))
      .Select(1)
      .Pen(2, 5, 0, 0) // null pen
      .Select(2)
      .Rectangle(10, 10, 40, 40)
      .Brush(3, 0, RGB(0, 0, 255))
      .Select(3)
      .Ellipse(50, 50, 90, 90)
      .Poly(3, {10, 60, 40, 60, 25, 90}) // polygon
      .Pen(4, 0, 3, RGB(0, 128, 0))
      .Select(4)
      .MoveTo(50, 20)
      .LineTo(95, 20)
      .Record(120, {0}); // a record the player does not know
  ScopedException exception;
  ImageListPtr image = ReadFile("EMF", emf.Build(), &exception,
                                [](ImageInfo *info) { (void)CloneString(&info->density, "10"); });
  ASSERT_NE(image, nullptr) << exception.reason();
  ASSERT_EQ(image->columns, 100u);
  EXPECT_TRUE(IsColor(Pixel(image.get(), 25, 25), 255, 0, 0));
  EXPECT_TRUE(IsColor(Pixel(image.get(), 70, 70), 0, 0, 255));
  EXPECT_TRUE(IsColor(Pixel(image.get(), 25, 80), 0, 0, 255));
  EXPECT_TRUE(IsColor(Pixel(image.get(), 70, 20), 0, 128, 0));
  EXPECT_TRUE(IsColor(Pixel(image.get(), 95, 50), 255, 255, 255));
  // Records that could not be played are named in one warning.
  EXPECT_EQ(exception.record.severity, CoderWarning);
  EXPECT_EQ(exception.reason(), "UnsupportedEMFRecords");
  EXPECT_STREQ(exception.record.description, "EMR 120");
}

// The records are rendered in batches; the picture's drawing holds them all.
TEST(EMF, DrawingHoldsEveryBatch)
{
  EmfBuilder emf(0, 0, 25400, 25400);
  emf.Device(100, 100, 254, 254).Brush(1, 0, RGB(255, 0, 0)).Select(1).Pen(2, 5, 0, 0).Select(2);
  for (int i = 0; i < 300; i++)
    emf.Rectangle(i % 90, 10, i % 90 + 5, 15);
  ScopedException exception;
  ImageListPtr image = ReadFile("EMF", emf.Build(), &exception,
                                [](ImageInfo *info) { (void)CloneString(&info->density, "10"); });
  ASSERT_NE(image, nullptr) << exception.reason();
  const ImageAttribute *drawing = GetImageAttribute(image.get(), "[QVG]");
  ASSERT_NE(drawing, nullptr);
  std::size_t rectangles = 0;
  for (std::size_t at = 0;
       (at = std::string(drawing->value).find("rectangle ", at)) != std::string::npos; at++)
    rectangles++;
  EXPECT_EQ(rectangles, 300u);
  EXPECT_TRUE(IsColor(Pixel(image.get(), 50, 12), 255, 0, 0));
}

TEST(EMF, TextIsDrawnInTheTextColour)
{
  EmfBuilder emf(0, 0, 25400, 25400);
  emf.Device(100, 100, 254, 254)
      .Font(1, 30, 700, 0, u"DejaVu Sans")
      .Select(1)
      .Record(24, {RGB(255, 0, 0)})
      .Record(18, {1})
      .TextOut(5, 5, u"WWWW");
  ScopedException exception;
  ImageListPtr image = ReadFile("EMF", emf.Build(), &exception,
                                [](ImageInfo *info) { (void)CloneString(&info->density, "10"); });
  ASSERT_NE(image, nullptr) << exception.reason();
  unsigned long red = 0;
  for (long y = 0; y < 40; y++)
    for (long x = 0; x < 60; x++)
    {
      const PixelPacket p = Pixel(image.get(), x, y);
      red += p.red > 200 && p.green < 80 ? 1 : 0;
    }
  EXPECT_GT(red, 5u);
}

TEST(EMF, TextOfAReadStartsNoGhostscriptRun)
{
  // Text records in the usual Windows faces, centred (measured) and drawn.
  EmfBuilder emf(0, 0, 25400, 25400);
  emf.Device(100, 100, 254, 254)
      .Font(1, 30, 400, 0, u"Arial")
      .Select(1)
      .Record(22, {6}) // centred on the point
      .TextOut(40, 5, u"Arial")
      .TextOut(40, 35, u"again")
      .Font(2, 30, 700, 0, u"Times New Roman")
      .Select(2)
      .TextOut(40, 65, u"Times")
      .Font(3, 30, 400, 0, u"Courier New")
      .Select(3)
      .TextOut(40, 95, u"Courier");
  const PostScriptTextScope no_ghostscript(0);
  ScopedException exception;
  ImageListPtr image = ReadFile("EMF", emf.Build(), &exception,
                                [](ImageInfo *info) { (void)CloneString(&info->density, "10"); });
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_NE(exception.record.severity, ResourceLimitError) << exception.reason();
}

TEST(EMF, HostileFilesFailCleanly)
{
  struct Case
  {
    const char *name;
    Bytes bytes;
  };
  Bytes short_header = EmfBuilder(0, 0, 2540, 2540).Build();
  short_header.resize(60);
  Bytes bad_record = EmfBuilder(0, 0, 2540, 2540).Poly(4, {0, 0, 10, 10}).Build();
  bad_record[88 + 24] = 0xFF; // a point count far past the record
  bad_record[88 + 25] = 0xFF;
  const Case cases[] = {
      {"not a metafile", Bytes(100, 0x41)},
      {"short header", short_header},
      {"empty frame", EmfBuilder(0, 0, 0, 2540).Build()},
      {"inverted frame", EmfBuilder(2540, 0, 0, 2540).Build()},
      {"no reference device", EmfBuilder(0, 0, 2540, 2540).Device(0, 0, 0, 0).Build()},
      {"huge frame", EmfBuilder(-2000000000, 0, 2000000000, 2540).Build()},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ScopedException exception;
    EXPECT_EQ(ReadFile("EMF", c.bytes, &exception), nullptr);
    EXPECT_NE(exception.record.severity, UndefinedException);
  }
  // A record whose count runs past it is skipped; the rest of the file is read.
  ScopedException exception;
  ImageListPtr image = ReadFile("EMF", bad_record, &exception);
  ASSERT_NE(image, nullptr) << exception.reason();
}

TEST(WMFWIN32, OldAndPlaceableMetafilesTakeTheLibwmfWay)
{
  WmfBuilder placeable(0, 0, 2880, 1440, 1440);
  // The drawing's bounding box is what fills the canvas: a null-pen, null-brush
  // rectangle spans the whole picture.
  placeable.WindowOrg(0, 0)
      .WindowExt(2880, 1440)
      .Pen(5, 0, 0)
      .Select(0)
      .Brush(1, 0)
      .Select(1)
      .Rectangle(0, 0, 2879, 1439)
      .Brush(0, RGB(0, 255, 0))
      .Select(2)
      .Rectangle(0, 0, 1440, 1440);
  ScopedException exception;
  ImageListPtr image = ReadFile("WMFWIN32", placeable.Build(), &exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->columns, 144u);
  EXPECT_EQ(image->rows, 72u);
  EXPECT_TRUE(IsColor(Pixel(image.get(), 30, 36), 0, 255, 0));
  EXPECT_TRUE(IsColor(Pixel(image.get(), 110, 36), 255, 255, 255));

  WmfBuilder old;
  old.WindowOrg(0, 0).WindowExt(100, 80).Pen(5, 0, 0).Select(0).Rectangle(0, 0, 99, 79);
  image = ReadFile("WMFWIN32", old.Build(), &exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->columns, 100u);
  EXPECT_EQ(image->rows, 80u);

  image = ReadFile("WMFWIN32", Bytes(64, 0x41), &exception);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(exception.reason(), "NotAnEMFImageFile");
}
} // namespace
} // namespace emf_test
