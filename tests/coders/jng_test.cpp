// JNG coder: colour types 8, 10, 12 and 14 written and read back, the
// colour stream against djpeg, ping, the two qualities of one option,
// broken datastreams and pngcheck on what is written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quarle/quarle.h"
#include "tests/common/coder_fixtures.h"
#include "tests/coders/mng_chunks.h"

using namespace coder_fixtures;
using namespace mng_chunks;

namespace
{
class JNGCoder : public ::testing::Test
{
protected:
  Bytes Write(Image *image, const std::function<void(ImageInfo *)> &adjust = nullptr)
  {
    const std::string path = dir_.File("out.jng");
    if (!EncodeToFile("JNG", image, path, adjust))
      return {};
    return ReadBytes(path);
  }

  ImageListPtr Read(const Bytes &file, bool ping = false)
  {
    exception_ = std::make_unique<ScopedException>();
    return Decode("JNG", file, exception_->get(),
                  [ping](ImageInfo *info) { info->ping = ping ? 1 : 0; });
  }

  // djpeg's RGB reading of a JPEG stream.
  Bytes Djpeg(const Bytes &jpeg)
  {
    WriteBytes(dir_.File("color.jpg"), jpeg);
    if (!RunTool("djpeg -pnm " + dir_.File("color.jpg") + " > " + dir_.File("color.pnm")))
      return {};
    return PnmRaster(ReadBytes(dir_.File("color.pnm")));
  }

  std::unique_ptr<ScopedException> exception_;
  TempDir dir_;
};

// A colour picture with an alpha ramp when matte is set.
ImageListPtr Picture(bool matte, bool gray = false)
{
  ImageListPtr image = MakeImage(19, 11,
                                 [gray, matte](unsigned long x, unsigned long y)
                                 {
                                   PixelPacket p = PhotoPixel(x, y);
                                   if (gray)
                                     p.green = p.blue = p.red;
                                   p.opacity =
                                       matte ? static_cast<Quantum>((x * 13 + y * 7) & 0xff) : 0;
                                   return p;
                                 });
  image->matte = matte ? 1 : 0;
  return image;
}

TEST_F(JNGCoder, ColorTypesRoundTrip)
{
  struct Case
  {
    bool matte, gray;
    unsigned char color_type;
    const char *alpha_chunk;
  } cases[] = {{false, false, 10, nullptr},
               {false, true, 8, nullptr},
               {true, false, 14, "IDAT"},
               {true, true, 12, "IDAT"}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(int(c.color_type));
    ImageListPtr image = Picture(c.matte, c.gray);
    const Bytes file = Write(image.get());
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(PassesPngcheck(dir_, file, "jng"));
    const auto chunks = Chunks(file);
    ASSERT_FALSE(chunks.empty());
    ASSERT_EQ(chunks[0].type, "JHDR");
    EXPECT_EQ(chunks[0].data[8], c.color_type);
    EXPECT_EQ(Find(chunks, "IDAT") != nullptr, c.alpha_chunk != nullptr) << Types(chunks);
    EXPECT_EQ(chunks.back().type, "IEND");
    ImageListPtr back = Read(file);
    ASSERT_NE(back, nullptr) << exception_->reason();
    EXPECT_EQ(back->columns, 19U);
    EXPECT_EQ(back->rows, 11U);
    EXPECT_EQ(back->storage_class, DirectClass);
    EXPECT_EQ(back->matte != 0, c.matte);
    // The colour pixels are djpeg's reading of the JDAT stream.
    const Bytes djpeg = Djpeg(Find(chunks, "JDAT")->data);
    ASSERT_FALSE(djpeg.empty());
    EXPECT_EQ(Samples(back.get()), djpeg);
    if (c.matte)
    {
      // The alpha travels losslessly as PNG image data.
      for (unsigned long y = 0; y < 11; y += 3)
        for (unsigned long x = 0; x < 19; x += 2)
        {
          ScopedException e;
          EXPECT_EQ(AcquireImagePixels(back.get(), x, y, 1, 1, e.get())->opacity,
                    AcquireImagePixels(image.get(), x, y, 1, 1, e.get())->opacity);
        }
    }
    // Ping: the size without pixels or alpha.
    ImageListPtr pinged = Read(file, true);
    ASSERT_NE(pinged, nullptr) << exception_->reason();
    EXPECT_EQ(pinged->columns, 19U);
    EXPECT_EQ(pinged->matte, 0U);
  }
}

// The first luminance quantizer of a JPEG stream.
int FirstQuantizer(const Bytes &jpeg)
{
  const auto tables = FindJPEGMarkers(jpeg, 0xdb);
  return tables.empty() ? -1 : jpeg[tables[0] + 5];
}

TEST_F(JNGCoder, QualityCarriesColourAndAlpha)
{
  ImageListPtr image = Picture(true);
  // 50075: colour JPEG at 75, alpha JPEG (compression JPEG) at 50.
  const Bytes file = Write(image.get(),
                           [](ImageInfo *info)
                           {
                             info->quality = 50075;
                             info->compression = JPEGCompression;
                           });
  ASSERT_FALSE(file.empty());
  // pngcheck refuses alpha compression 8 (JPEG alpha), which JNG defines:
  // this file is checked by its chunks only.
  const auto chunks = Chunks(file);
  ASSERT_NE(Find(chunks, "JDAA"), nullptr) << Types(chunks);
  EXPECT_EQ(chunks[0].data[13], 8);
  // libjpeg's base quantizer 16 scaled for quality 75 and 50.
  EXPECT_EQ(FirstQuantizer(Find(chunks, "JDAT")->data), 8);
  EXPECT_EQ(FirstQuantizer(Find(chunks, "JDAA")->data), 16);
  ImageListPtr back = Read(file);
  ASSERT_NE(back, nullptr) << exception_->reason();
  EXPECT_TRUE(back->matte);
}

TEST_F(JNGCoder, OffsetsAndBrokenStreams)
{
  ImageListPtr image = Picture(false);
  image->page.x = 7;
  image->page.y = 3;
  const Bytes file = Write(image.get());
  const auto chunks = Chunks(file);
  ASSERT_NE(Find(chunks, "oFFs"), nullptr);
  ImageListPtr back = Read(file);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->page.x, 0);
  EXPECT_EQ(back->page.y, 0);

  const Bytes jdat = Find(chunks, "JDAT")->data;
  Bytes jhdr = Find(chunks, "JHDR")->data;
  Bytes big = jhdr;
  big[3] = 20; // width 20 against a 19-column JPEG
  struct Case
  {
    const char *name;
    Bytes file;
    const char *reason;
  } cases[] = {
      {"header bigger than the stream",
       Cat({kJNGSignature, Chunk("JHDR", big), Chunk("JDAT", jdat), Chunk("IEND")}),
       "CorruptJNGImage"},
      {"no JHDR", Cat({kJNGSignature, Chunk("JDAT", jdat), Chunk("IEND")}), "CorruptJNGImage"},
      {"no JDAT", Cat({kJNGSignature, Chunk("JHDR", jhdr), Chunk("IEND")}), "CorruptJNGImage"},
      {"truncated", Bytes(file.begin(), file.begin() + static_cast<long>(file.size() / 2)),
       "CorruptJNGImage"},
      {"length over 2^31", Cat({kJNGSignature, BE32(0x80000000U), Bytes{'J', 'H', 'D', 'R'}}),
       "CorruptJNGImage"},
      {"not a JNG", Cat({kMNGSignature, Chunk("MEND")}), "NotAJNGImageFile"},
  };
  std::string file_name;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ImageListPtr images = Read(c.file);
    EXPECT_EQ(images, nullptr);
    EXPECT_EQ(exception_->reason(), std::string(c.reason));
    file_name = exception_->description();
  }
  // A colour stream that is not JPEG, or a cut one, fails with the JPEG
  // coder's reason, naming the JNG file as the other failures do.
  for (const Bytes &stream :
       {Cat({kPNGSignature, SolidPng(2, 2, 0)}), Bytes(jdat.begin(), jdat.begin() + 40)})
  {
    ImageListPtr images =
        Read(Cat({kJNGSignature, Chunk("JHDR", jhdr), Chunk("JDAT", stream), Chunk("IEND")}));
    EXPECT_EQ(images, nullptr);
    EXPECT_NE(exception_->record.severity, UndefinedException);
    EXPECT_EQ(exception_->description(), file_name);
  }
}
} // namespace
