// XCF reader: documents built by hand with raw and run-length tiles, layer
// stacks with offsets, modes, opacity and visibility, tile grids with partial
// edge tiles, gray documents and hostile files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/coder_fixtures.h"
#include "tests/coders/xcf_document.h"
#include "quarle/quarle.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace xcf_test
{

using namespace coder_fixtures;
using namespace xcf_document;
using coder_fixtures::Bytes;

namespace
{
ImageListPtr Read(const std::string &bytes, ScopedException &exception)
{
  return Decode("XCF", coder_fixtures::Bytes(bytes.begin(), bytes.end()), exception.get());
}

PixelPacket At(const Image *image, long x, long y)
{
  ScopedException exception;
  return AcquireOnePixel(image, x, y, exception.get());
}

// A run-length plane of count samples of one value (runs of at most 128).
std::string RunPlane(std::size_t count, int value)
{
  std::string plane;
  while (count > 0)
  {
    const std::size_t n = std::min<std::size_t>(count, 127);
    if (n == 127)
      plane += std::string{127, 0, static_cast<char>(n), static_cast<char>(value)};
    else
      plane += std::string{static_cast<char>(n - 1), static_cast<char>(value)};
    count -= n;
  }
  return plane;
}

TEST(XCFReader, OneRunLengthLayerOverTheBackground)
{
  // 100x100: tiles of 64x64, 36x64, 64x36 and 36x36.
  std::vector<std::string> tiles;
  for (std::size_t count : {64 * 64, 36 * 64, 64 * 36, 36 * 36})
  {
    // Red 10, green: a literal of two then a run, blue 30, alpha 255.
    std::string green = std::string{static_cast<char>(254), 1, 2} + RunPlane(count - 2, 20);
    tiles.push_back(RunPlane(count, 10) + green + RunPlane(count, 30) + RunPlane(count, 255));
  }
  ScopedException exception;
  ImageListPtr image =
      Read(Document(100, 100, 0, 1, {{.width = 100, .height = 100, .tiles = tiles}}), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(GetImageListLength(image.get()), 1U);
  EXPECT_EQ(At(image.get(), 99, 99).red, 10);
  EXPECT_EQ(At(image.get(), 99, 99).green, 20);
  EXPECT_EQ(At(image.get(), 1, 0).green, 2);
  EXPECT_EQ(At(image.get(), 64, 0).green, 1);
  EXPECT_EQ(At(image.get(), 50, 70).blue, 30);
  EXPECT_EQ(At(image.get(), 50, 70).opacity, FullyOpaque);
}

TEST(XCFReader, LayerStackWithOffsetsModesAndOpacity)
{
  const std::vector<XLayer> layers = {
      {.width = 2, .height = 2, .tiles = {RawTile(4, 1, 2, 3)}, .mode = 4, .x = 3, .y = 1},
      {.width = 3,
       .height = 1,
       .tiles = {RawTile(3, 4, 5, 6, 128)},
       .opacity = 128,
       .mode = 16,
       .visible = false,
       .x = -1},
      {.width = 4, .height = 4, .tiles = {RawTile(16, 7, 8, 9)}, .x = 1, .y = 1}};
  ScopedException exception;
  ImageListPtr list = Read(Document(6, 5, 0, 0, layers), exception);
  ASSERT_NE(list, nullptr) << exception.reason();
  ASSERT_EQ(GetImageListLength(list.get()), 3U);
  // The canvas holds the bottom layer at its offset.
  Image *canvas = list.get();
  EXPECT_EQ(canvas->columns, 6U);
  EXPECT_EQ(At(canvas, 1, 1).red, 7);
  EXPECT_EQ(At(canvas, 4, 4).blue, 9);
  // The middle layer: hidden, mode 16 (Over), its alpha scaled by its opacity.
  Image *middle = canvas->next;
  EXPECT_EQ(middle->compose, NoComposite);
  EXPECT_EQ(middle->page.x, -1);
  EXPECT_EQ(middle->columns, 3U);
  EXPECT_EQ(At(middle, 2, 0).red, 4);
  EXPECT_EQ(At(middle, 2, 0).opacity, 255 - 128 * 128 / 255);
  // The top layer: Screen, at (3, 1).
  Image *top = middle->next;
  EXPECT_EQ(top->compose, ScreenComposite);
  EXPECT_EQ(top->page.x, 3);
  EXPECT_EQ(top->page.y, 1);
  EXPECT_EQ(At(top, 1, 1).green, 2);
  // A layer of opacity 128 over an opaque tile stores opacity 127.
  ImageListPtr half =
      Read(Document(2, 2, 0, 0,
                    {{.width = 2, .height = 2, .tiles = {RawTile(4, 9, 9, 9)}, .opacity = 128},
                     {.width = 2, .height = 2, .tiles = {RawTile(4, 0, 0, 0)}}}),
           exception);
  ASSERT_NE(half, nullptr) << exception.reason();
  EXPECT_EQ(At(half->next, 1, 1).opacity, 127);
}

TEST(XCFReader, EdgeTilesAndGrayDocuments)
{
  // 130 columns: tiles 64, 64 and 2 wide, each its own colour.
  ScopedException exception;
  ImageListPtr image =
      Read(Document(130, 1, 0, 0,
                    {{.width = 130,
                      .height = 1,
                      .tiles = {RawTile(64, 1, 0, 0), RawTile(64, 2, 0, 0), RawTile(2, 3, 0, 0)}}}),
           exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(At(image.get(), 63, 0).red, 1);
  EXPECT_EQ(At(image.get(), 64, 0).red, 2);
  EXPECT_EQ(At(image.get(), 129, 0).red, 3);
  // Gray with alpha, two bytes a pixel: quantized in gray.
  image = Read(
      Document(
          2, 1, 1, 0,
          {{.width = 2, .height = 1, .bpp = 2, .tiles = {std::string("\x50\xFF\xA0\xFF", 4)}}}),
      exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->storage_class, PseudoClass);
  EXPECT_EQ(At(image.get(), 0, 0).red, 0x50);
  EXPECT_EQ(At(image.get(), 1, 0).blue, 0xA0);
}

TEST(XCFReader, HostileDocumentsFail)
{
  const std::string red = RawTile(4, 255, 0, 0);
  std::string rle_overrun = std::string{10, 5} + RunPlane(4, 0) + RunPlane(4, 0) + RunPlane(4, 0);
  std::string version = Document(2, 2, 0, 0, {{.width = 2, .height = 2, .tiles = {red}}});
  version.replace(9, 4, "v011");
  std::string props_past_end = Document(2, 2, 0, 0, {});
  props_past_end.replace(30, 4, BE32(5000)); // the compression property's size
  const HostileInput inputs[] = {
      {"signature", "gimp xcg file" + std::string(40, '\0'), "NotAXCFImageFile"},
      {"short", "gimp xcf", "NotAXCFImageFile"},
      {"later version", version, "UnsupportedXCFVersion"},
      {"indexed", Document(2, 2, 2, 0, {}), "ColormapTypeNotSupported"},
      {"compression 4", Document(2, 2, 0, 4, {}), "CompressionNotValid"},
      {"zlib tiles", Document(2, 2, 0, 2, {{.width = 2, .height = 2, .tiles = {red}}}),
       "ZipCompressionNotSupported"},
      {"fractal tiles", Document(2, 2, 0, 3, {{.width = 2, .height = 2, .tiles = {red}}}),
       "FractalCompressionNotSupported"},
      {"too few tiles",
       Document(70, 1, 0, 0,
                {{.width = 70,
                  .height = 1,
                  .tiles = {RawTile(64, 1, 1, 1), RawTile(6, 1, 1, 1)},
                  .extra_tiles = -1}}),
       "NotEnoughTiles"},
      {"too many tiles",
       Document(2, 2, 0, 0, {{.width = 2, .height = 2, .tiles = {red}, .extra_tiles = 1}}),
       "CorruptXCFImage"},
      {"run past the plane",
       Document(2, 2, 0, 1, {{.width = 2, .height = 2, .tiles = {rle_overrun}}}),
       "CorruptXCFImage"},
      {"tiles sharing one offset",
       Document(128, 64, 0, 1,
                {{.width = 128,
                  .height = 64,
                  .tiles = {RunPlane(4096, 1) + RunPlane(4096, 2) + RunPlane(4096, 3) +
                            RunPlane(4096, 255)},
                  .extra_tiles = 1,
                  .one_offset = true}}),
       "CorruptXCFImage"},
      {"three bytes in gray",
       Document(2, 2, 1, 0, {{.width = 2, .height = 2, .bpp = 3, .tiles = {red}}}),
       "CorruptXCFImage"},
      {"huge layer", Document(2, 2, 0, 0, {{.width = 2000000, .height = 2000000, .tiles = {red}}}),
       "InsufficientImageDataInFile"},
      {"zero size", Document(0, 2, 0, 0, {}), "NegativeOrZeroImageSize"},
      {"huge canvas", Document(100000, 100000, 0, 0, {}), "InsufficientImageDataInFile"},
      {"properties past the end", props_past_end, "UnexpectedEndOfFile"},
  };
  for (const HostileInput &input : inputs)
  {
    SCOPED_TRACE(input.name);
    ScopedException exception;
    EXPECT_EQ(Read(input.bytes.text(), exception), nullptr);
    EXPECT_EQ(exception.reason(), input.reason);
  }
}
} // namespace
} // namespace xcf_test
