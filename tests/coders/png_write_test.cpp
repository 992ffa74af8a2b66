// PNG writer: the filtered rows deflated whole by libdeflate, against the same
// rows deflated by zlib through libpng: the same chunks and rows in a file no
// larger, which pngcheck, libpng and Pillow read; and the files where zlib
// stays, which are the bytes zlib gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "coders/png_private.h"
#include "quarle/quarle.h"
#include "tests/common/coder_fixtures.h"
#include "tests/coders/mng_chunks.h"

using namespace coder_fixtures;

namespace png_write_test
{
// A photo-like picture with noise, so that the adaptive filter choice varies
// from row to row; the opacity follows x when matte.
ImageListPtr MakeNoisyPhoto(unsigned long columns, unsigned long rows, bool matte,
                            unsigned int depth)
{
  std::uint32_t state = 17;
  ImageListPtr image = MakeImage(columns, rows,
                                 [&](unsigned long x, unsigned long y)
                                 {
                                   state = state * 1103515245u + 12345u;
                                   const int n = static_cast<int>((state >> 16) & 7);
                                   PixelPacket p = PhotoPixel(x, y);
                                   p.red = static_cast<Quantum>((p.red + n) & 0xff);
                                   p.opacity = static_cast<Quantum>(matte ? (x * 2) & 0xff : 0);
                                   return p;
                                 });
  if (image != nullptr)
  {
    image->matte = matte;
    image->depth = depth;
  }
  return image;
}

struct WriteCase
{
  const char *name;
  const char *tag;
  unsigned long columns, rows;
  bool matte;
  unsigned int depth;
  ImageType type; // the options' type; UndefinedType leaves it
  unsigned long quality;
  bool interlace;
};

class PNGWholeStream : public ::testing::Test
{
protected:
  // The file written for the case, its rows deflated whole (by libdeflate)
  // when whole_stream, else by zlib; *whole tells whether they were.
  Bytes Write(Image *image, const WriteCase &c, bool whole_stream, bool *whole = nullptr)
  {
    SetPNGWholeStreamDeflate(whole_stream);
    const unsigned long before = GetPNGWholeStreamDeflates();
    const std::string path = dir_.File("out.png");
    const bool written = EncodeToFile(c.tag, image, path, mng_chunks::PngWriteOptions(c));
    SetPNGWholeStreamDeflate(true);
    if (whole != nullptr)
      *whole = GetPNGWholeStreamDeflates() != before;
    return written ? ReadBytes(path) : Bytes{};
  }

  // Pillow's RGBA reading of a file, or empty when Pillow refuses it.
  Bytes PillowRGBA(const Bytes &file) { return PillowReadRGBA(dir_, file); }

  // The file's pixels as libpng alone reads them (R, G, B, A).
  Bytes LibpngRGBA(const Bytes &file)
  {
    ScopedException exception;
    ImageListPtr image;
    {
      const PNGReadRouteScope libpng_only(PNGReadRoute::Libpng);
      image = Decode("PNG", file, exception.get());
    }
    return image != nullptr ? Samples(image.get(), true) : Bytes{};
  }

  TempDir dir_;
  const std::function<Bytes(Image *, const WriteCase &, bool)> write_ =
      [this](Image *image, const WriteCase &c, bool whole_stream)
  { return Write(image, c, whole_stream); };
};

// Every layout the whole stream takes (at the levels where libdeflate wins on
// this picture), with the chunks before and after the
// image data (text, zTXt, gamma, resolution, offset): the file differs from
// zlib's only in its IDAT chunks, holds the same rows, is no larger, and
// pngcheck, libpng's pngfix, libpng and Pillow read it alike.
TEST_F(PNGWholeStream, SameChunksAndRowsAsZlibNoLarger)
{
  const WriteCase cases[] = {
      {"rgb8 default", "PNG", 150, 120, false, 8, UndefinedType, 75, false},
      {"rgb8 level 3", "PNG", 150, 120, false, 8, UndefinedType, 36, false},
      {"rgb8 level 1", "PNG", 150, 120, false, 8, UndefinedType, 16, false},
      {"rgba8 level 3", "PNG", 150, 120, true, 8, UndefinedType, 36, false},
      {"gray8 level 3", "PNG", 150, 120, false, 8, GrayscaleType, 36, false},
      {"gray alpha level 2", "PNG", 150, 120, true, 8, GrayscaleMatteType, 26, false},
      {"rgb16 level 2", "PNG", 150, 120, false, 16, UndefinedType, 26, false},
      {"rgb8 level 9", "PNG", 150, 120, false, 8, UndefinedType, 96, false},
      {"rgba16 level 9", "PNG", 150, 120, true, 16, UndefinedType, 96, false},
      {"rgba8 as PNG24", "PNG24", 150, 120, true, 8, UndefinedType, 65, false},
      {"rgb8 as PNG32, one row", "PNG32", 6000, 1, false, 8, UndefinedType, 36, false},
      {"rgb8 one column", "PNG", 1, 6000, false, 8, UndefinedType, 76, false},
  };
  for (const WriteCase &c : cases)
  {
    SCOPED_TRACE(c.name);
    ImageListPtr image = MakeNoisyPhoto(c.columns, c.rows, c.matte, c.depth);
    ASSERT_NE(image, nullptr);
    image->gamma = 0.45455;
    image->x_resolution = image->y_resolution = 72.0;
    image->units = PixelsPerInchResolution;
    image->page.x = 3;
    ASSERT_TRUE(SetImageAttribute(image.get(), "Title", "noisy photo"));
    ASSERT_TRUE(SetImageAttribute(image.get(), "comment", std::string(200, 'c').c_str()));
    bool whole = false;
    const Bytes file = Write(image.get(), c, true, &whole);
    EXPECT_TRUE(whole);
    const Bytes zlib = Write(image.get(), c, false);
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(mng_chunks::SameChunksAndRows(file, zlib));
    EXPECT_NE(mng_chunks::Types(mng_chunks::Chunks(file)).find("zTXt"), std::string::npos);
    EXPECT_LE(file.size(), zlib.size());
    EXPECT_TRUE(mng_chunks::PassesPngcheck(dir_, file, "png"));
    WriteBytes(dir_.File("fix.png"), file);
    EXPECT_TRUE(RunTool("pngfix --quiet " + dir_.File("fix.png") + " >/dev/null"));
    const Bytes pixels = LibpngRGBA(file);
    ASSERT_FALSE(pixels.empty());
    EXPECT_EQ(pixels, LibpngRGBA(zlib));
    EXPECT_EQ(pixels, PillowRGBA(file));
  }
}

// Writes the photo at each quality, its rows deflated whole where the
// writer picks libdeflate and by zlib: the file is no larger than zlib's and
// holds the same chunks and filtered rows.
void ExpectNoLargerThanZlib(const std::function<Bytes(Image *, const WriteCase &, bool)> &write,
                            Image *image, const char *name, ImageType type,
                            const std::vector<unsigned long> &qualities)
{
  for (const unsigned long quality : qualities)
  {
    SCOPED_TRACE(std::string(name) + " at quality " + std::to_string(quality));
    const WriteCase c{name, "PNG", image->columns, image->rows, false, 8, type, quality, false};
    const Bytes file = write(image, c, true);
    const Bytes zlib = write(image, c, false);
    ASSERT_FALSE(file.empty());
    EXPECT_LE(file.size(), zlib.size());
    EXPECT_TRUE(mng_chunks::SameChunksAndRows(file, zlib));
  }
}

// Real photographs, as Pillow writes them from the pictures Debian's SciPy
// and Astropy packages ship (a raccoon, its ascent staircase in gray, a
// Hubble picture) and crops of them: at every deflate level the adaptive
// filters use, the file is no larger than zlib's (libdeflate's levels made
// the Hubble picture and the gray one up to 5% larger).
TEST_F(PNGWholeStream, RealPhotosNoLargerThanZlib)
{
  const std::string hubble = "/usr/share/doc/python3-astropy/examples/io/Hs-2009-14-a-web.jpg";
  const std::string script =
      "import sys, os, warnings\n"
      "warnings.simplefilter('ignore')\n"
      "from PIL import Image\n"
      "import scipy.misc\n"
      "out = sys.argv[1]\n"
      "face = Image.fromarray(scipy.misc.face())\n"
      "face.save(out + '/face.png')\n"
      "face.crop((400, 300, 656, 556)).save(out + '/face256.png')\n"
      "face.crop((400, 300, 496, 396)).save(out + '/face96.png')\n"
      "Image.fromarray(scipy.misc.ascent().astype('uint8')).save(out + '/ascent.png')\n"
      "if os.path.exists(sys.argv[2]):\n"
      "    Image.open(sys.argv[2]).convert('RGB').save(out + '/hubble.png')\n";
  WriteBytes(dir_.File("photos.py"), script);
  if (!RunTool("/usr/bin/python3 " + dir_.File("photos.py") + " " + dir_.File("") + " " + hubble))
    GTEST_SKIP() << "Pillow or SciPy is not installed";
  struct Photo
  {
    const char *file;
    ImageType type;
    std::vector<unsigned long> qualities;
  };
  const std::vector<unsigned long> every{36, 46, 55, 65, 75, 85, 95};
  const Photo photos[] = {
      {"face.png", UndefinedType, {75}},
      {"face256.png", UndefinedType, every},
      {"face96.png", UndefinedType, every},
      {"ascent.png", GrayscaleType, {36, 46, 56, 66, 76, 86, 96}},
      {"hubble.png", UndefinedType, every},
  };
  for (const Photo &photo : photos)
  {
    const Bytes original = ReadBytes(dir_.File(photo.file));
    if (original.empty())
    {
      ASSERT_STREQ(photo.file, "hubble.png");
      continue;
    }
    ScopedException exception;
    ImageListPtr image = Decode("PNG", original, exception.get());
    ASSERT_NE(image, nullptr) << photo.file;
    ExpectNoLargerThanZlib(write_, image.get(), photo.file, photo.type, photo.qualities);
  }
}

// The photographs scikit-image ships (Debian's python3-skimage): the
// astronaut with its ICC profile, a 96x96 crop of it that keeps the profile,
// the cat and the coffee cup, at every deflate level (qualities whose filters
// are adaptive). The levels from 4 up are where zlib's filtered strategy
// makes most of them smaller than libdeflate does.
TEST_F(PNGWholeStream, ScikitImagePhotosNoLargerThanZlib)
{
  const std::string folder = "/usr/lib/python3/dist-packages/skimage/data/";
  const std::vector<unsigned long> levels{16, 26, 36, 46, 56, 66, 76, 86, 96};
  struct Photo
  {
    const char *name, *file;
    unsigned long crop; // the side of a crop from the top left, 0 for none
  };
  const Photo photos[] = {
      {"ast96", "astronaut.png", 96},
      {"astronaut", "astronaut.png", 0},
      {"chelsea", "chelsea.png", 0},
      {"coffee", "coffee.png", 0},
  };
  for (const Photo &photo : photos)
  {
    const Bytes original = ReadBytes(folder + photo.file);
    if (original.empty())
      GTEST_SKIP() << "scikit-image's photographs are not installed";
    ScopedException exception;
    ImageListPtr image = Decode("PNG", original, exception.get());
    ASSERT_NE(image, nullptr) << photo.name;
    if (photo.crop != 0)
    {
      const RectangleInfo crop{photo.crop, photo.crop, 0, 0};
      image.reset(CropImage(image.get(), &crop, exception.get()));
      ASSERT_NE(image, nullptr);
      ASSERT_NE(image->color_profile.length, 0U);
    }
    ExpectNoLargerThanZlib(write_, image.get(), photo.name, UndefinedType, levels);
  }
}

// A large photograph with fine grain (scikit-image's motorcycle enlarged to
// 4000x3000 by Pillow's Lanczos filter, grain of +-6 added, its lower half:
// 18 MB of filtered rows), where libdeflate's stream is half a percent
// larger than zlib's filtered one in a quarter of the time: at level 6
// libdeflate deflates it, within 1% of zlib's file and no larger than
// Pillow's, with the same rows; at level 9, and for a crop below the large
// size, zlib deflates.
TEST_F(PNGWholeStream, LargeGrainyPhotoTakesLibdeflateWithinOnePercent)
{
  const std::string script =
      "import sys, warnings\n"
      "warnings.simplefilter('ignore')\n"
      "import numpy as np\n"
      "from PIL import Image\n"
      "import skimage.data\n"
      "big = Image.fromarray(skimage.data.stereo_motorcycle()[0]).resize((4000, 3000),\n"
      "                                                                  Image.LANCZOS)\n"
      "big = np.asarray(big).astype(np.int16)\n"
      "big += np.random.default_rng(83).integers(-6, 7, size=big.shape, dtype=np.int16)\n"
      "big = Image.fromarray(np.clip(big, 0, 255).astype(np.uint8))\n"
      "big.crop((0, 1500, 4000, 3000)).save(sys.argv[1] + '/half.png', compress_level=6)\n"
      "big.crop((1500, 1000, 2500, 1750)).save(sys.argv[1] + '/crop.png')\n";
  WriteBytes(dir_.File("grain.py"), script);
  if (!RunTool("/usr/bin/python3 " + dir_.File("grain.py") + " " + dir_.File("")))
    GTEST_SKIP() << "Pillow, NumPy or scikit-image is not installed";
  ScopedException exception;
  const Bytes pillow = ReadBytes(dir_.File("half.png"));
  ImageListPtr half = Decode("PNG", pillow, exception.get());
  ASSERT_NE(half, nullptr);
  WriteCase c{"", "PNG", half->columns, half->rows, false, 8, UndefinedType, 66, false};
  bool whole = false;
  const Bytes file = Write(half.get(), c, true, &whole);
  EXPECT_TRUE(whole);
  const Bytes zlib = Write(half.get(), c, false);
  ASSERT_FALSE(file.empty());
  EXPECT_LE(file.size() * 100, zlib.size() * 101);
  EXPECT_LE(file.size(), pillow.size());
  EXPECT_TRUE(mng_chunks::SameChunksAndRows(file, zlib));
  // Pillow reads the picture it wrote (whose pixels are 24 MB) from our file.
  WriteBytes(dir_.File("ours.png"), file);
  EXPECT_TRUE(RunTool("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                      "sys.exit(Image.open(sys.argv[1]).tobytes() != "
                      "Image.open(sys.argv[2]).tobytes())\" " +
                      dir_.File("ours.png") + " " + dir_.File("half.png")));
  c.quality = 96;
  (void)Write(half.get(), c, true, &whole);
  EXPECT_FALSE(whole) << "level 9";
  ImageListPtr crop = Decode("PNG", ReadBytes(dir_.File("crop.png")), exception.get());
  ASSERT_NE(crop, nullptr);
  c = {"", "PNG", crop->columns, crop->rows, false, 8, UndefinedType, 66, false};
  (void)Write(crop.get(), c, true, &whole);
  EXPECT_FALSE(whole) << "a 1000x750 crop";
}

// Where libdeflate can compress worse than zlib (unfiltered rows, a single
// filter, palette indexes, tiny images, Huffman-only coding, and from level 4
// up the pictures whose sample zlib's filtered strategy deflates smaller:
// here gray, alpha or 16 bits up to level 7) and where the rows are not in order (Adam7),
// zlib deflates, and the file is what it was.
TEST_F(PNGWholeStream, ZlibStaysWhereItCompressesBetter)
{
  const WriteCase cases[] = {
      {"interlaced", "PNG", 300, 200, false, 8, UndefinedType, 75, true},
      {"gray at level 9", "PNG", 300, 200, false, 8, GrayscaleType, 96, false},
      {"alpha at level 7", "PNG", 300, 200, true, 8, UndefinedType, 75, false},
      {"16 bits at level 5", "PNG", 300, 200, false, 16, UndefinedType, 55, false},
      {"paeth alone", "PNG", 300, 200, false, 8, UndefinedType, 64, false},
      {"no filter", "PNG", 300, 200, true, 8, UndefinedType, 60, false},
      {"gray at quality 75 is unfiltered", "PNG", 300, 200, false, 8, GrayscaleType, 75, false},
      {"palette", "PNG8", 300, 200, false, 8, UndefinedType, 76, false},
      {"tiny", "PNG", 40, 30, false, 8, UndefinedType, 75, false},
      {"huffman", "PNG", 300, 200, false, 8, UndefinedType, 5, false},
  };
  for (const WriteCase &c : cases)
  {
    SCOPED_TRACE(c.name);
    ImageListPtr image = MakeNoisyPhoto(c.columns, c.rows, c.matte, c.depth);
    ASSERT_NE(image, nullptr);
    bool whole = true;
    const Bytes file = Write(image.get(), c, true, &whole);
    EXPECT_FALSE(whole);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file, Write(image.get(), c, false));
  }
}

// When working memory leaves room for the pixels but not for the whole
// filtered stream and its compressed form, zlib deflates the rows as they
// come, and the file is what it always was.
TEST_F(PNGWholeStream, ZlibStaysWhenTheMemoryLimitIsNear)
{
  ImageListPtr image = MakeNoisyPhoto(1000, 1000, false, 8);
  ASSERT_NE(image, nullptr);
  const WriteCase c{"", "PNG", 1000, 1000, false, 8, UndefinedType, 75, false};
  const Bytes zlib = Write(image.get(), c, false);
  ASSERT_FALSE(zlib.empty());
  // The writer needs some 2 MB of working memory for the rows and 6 more for
  // the whole stream.
  const SignedSize used = GetWorkingMemory();
  bool whole = true;
  Bytes file;
  {
    ScopedWorkingMemoryLeft left(4 << 20);
    file = Write(image.get(), c, true, &whole);
  }
  EXPECT_FALSE(whole);
  EXPECT_EQ(file, zlib);
  EXPECT_EQ(GetWorkingMemory(), used);
}

// A blob that takes fewer bytes than the image data fails the write, as it
// does when zlib deflates.
TEST_F(PNGWholeStream, FullDeviceFailsTheWrite)
{
  for (const bool whole_stream : {true, false})
  {
    SCOPED_TRACE(whole_stream ? "whole stream" : "zlib");
    ImageListPtr image = MakeNoisyPhoto(300, 200, false, 8);
    ASSERT_NE(image, nullptr);
    SetPNGWholeStreamDeflate(whole_stream);
    const bool written = EncodeToFile("PNG", image.get(), "/dev/full");
    SetPNGWholeStreamDeflate(true);
    EXPECT_FALSE(written);
  }
}
} // namespace png_write_test
