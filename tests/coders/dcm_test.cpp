// DICOM reader: data sets built byte by byte (with and without preamble,
// implicit and explicit VR, both byte orders), sample layouts, palettes,
// frames, embedded JPEG, the verbose listing and hostile files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/common/coder_fixtures.h"
#include "coders/dcm_dictionary.h"
#include "tests/common/byte_words.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace dcm_test
{

namespace
{
using coder_fixtures::Bytes;

// A data set written element by element.
class DicomFile
{
public:
  // With a preamble the file starts with 128 zero bytes and "DICM"; the
  // transfer syntax (when given) goes into the meta group.
  DicomFile(bool preamble, bool explicit_vr, const std::string &syntax = "")
      : explicit_vr_(explicit_vr)
  {
    // The preamble takes 132 bytes, so the first element starts at offset 132 with it and at 0
    // without it.
    if (preamble)
    {
      bytes_.assign(128, 0);
      bytes_.insert(bytes_.end(), {'D', 'I', 'C', 'M'});
    }
    // The syntax element is forced into explicit form even when the data set is implicit, because
    // DICOM always encodes the meta group as explicit VR.
    if (!syntax.empty())
      Text(0x0002, 0x0010, "UI", syntax, true);
  }
  // Between two calls this is the file offset at which the next element will start, which the
  // verbose test compares with the listing.
  std::size_t size() const { return bytes_.size(); }

  // Writes tag, optional VR, length and value, low byte first. The value is copied as given, so a
  // caller must pass an even number of bytes itself or go through Text. In implicit form the VR is
  // not written at all and the length takes 32 bits.
  void Element(std::uint16_t group, std::uint16_t element, const char *vr, const Bytes &value,
               bool force_explicit = false)
  {
    Short(group);
    Short(element);
    const std::string name(vr);
    if (explicit_vr_ || force_explicit)
    {
      bytes_.push_back(static_cast<unsigned char>(vr[0]));
      bytes_.push_back(static_cast<unsigned char>(vr[1]));
      // Explicit VR has two header shapes: these VRs have two reserved bytes and a 32-bit length
      // (12 bytes in all), the others a 16-bit length (8 bytes). A value over 65535 bytes
      // therefore needs one of the VRs listed here.
      if (name == "OB" || name == "OW" || name == "SQ" || name == "UN" || name == "UT")
      {
        Short(0);
        Long(static_cast<std::uint32_t>(value.size()));
      }
      else
        Short(static_cast<std::uint16_t>(value.size()));
    }
    else
      Long(static_cast<std::uint32_t>(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
  }
  // A single 16-bit value, stored low byte first: 512 becomes 00 02.
  void US(std::uint16_t group, std::uint16_t element, std::uint16_t value)
  {
    Element(group, element, "US",
            {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)});
  }
  // Text padded to an even length (UIDs with a NUL, others with a space).
  void Text(std::uint16_t group, std::uint16_t element, const char *vr, std::string text,
            bool force_explicit = false)
  {
    // The padding counts towards the stored length: "1.2.840.10008.1.2.1" has 19 characters and is
    // written as 20 bytes, while "Doe^Jane" has 8 and stays as it is.
    if (text.size() % 2 != 0)
      text += std::string(vr) == "UI" ? '\0' : ' ';
    Element(group, element, vr, Bytes(text.begin(), text.end()), force_explicit);
  }
  // Rows, columns, bits and samples of an image.
  void Geometry(unsigned columns, unsigned rows, unsigned bits_allocated, unsigned bits_stored,
                unsigned samples = 1)
  {
    // Elements go out in ascending tag order, so rows (0x0010) precede columns (0x0011) although
    // the parameters come the other way round.
    US(0x0028, 0x0002, static_cast<std::uint16_t>(samples));
    US(0x0028, 0x0010, static_cast<std::uint16_t>(rows));
    US(0x0028, 0x0011, static_cast<std::uint16_t>(columns));
    US(0x0028, 0x0100, static_cast<std::uint16_t>(bits_allocated));
    US(0x0028, 0x0101, static_cast<std::uint16_t>(bits_stored));
  }
  // The pixel data element (its length as given) and the bytes after it.
  Bytes Finish(const Bytes &pixels, std::uint32_t length)
  {
    // The length is a separate argument so that a test can declare something other than the real
    // size, such as 0xFFFFFFFF for an encapsulated stream. The header is appended to bytes_
    // itself, so a second call on the same object would leave two pixel data headers in the
    // result.
    Short(0x7FE0);
    Short(0x0010);
    if (explicit_vr_)
    {
      bytes_.insert(bytes_.end(), {'O', 'W', 0, 0});
      Long(length);
    }
    else
      Long(length);
    Bytes out = bytes_;
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
  }
  Bytes Finish(const Bytes &pixels)
  {
    // The ordinary case: the declared length matches the bytes that follow.
    return Finish(pixels, static_cast<std::uint32_t>(pixels.size()));
  }

private:
  void Short(std::uint16_t value) { byte_words::PutLE16(bytes_, value); }
  void Long(std::uint32_t value) { byte_words::PutLE32(bytes_, value); }

  // Fixed for the whole file; only elements written with force_explicit depart from it.
  bool explicit_vr_;
  // Everything written so far. Elements are only ever appended, so the order of calls is the order
  // in the file.
  Bytes bytes_;
};

// Samples yields red, green and blue per pixel; taking every third byte leaves one number per
// pixel, which is enough for gray pictures.
std::vector<int> Reds(Image *image)
{
  std::vector<int> reds;
  const Bytes samples = coder_fixtures::Samples(image);
  for (std::size_t i = 0; i < samples.size(); i += 3)
    reds.push_back(samples[i]);
  return reds;
}

class DCMTest : public ::testing::Test
{
};

TEST_F(DCMTest, DictionaryIsOrderedAndAnswersUnknownElementsWithXs)
{
  const auto dictionary = GetDicomDictionary();
  // Without a minimum size the loop below would pass on an empty dictionary.
  ASSERT_GT(dictionary.size(), 400u);
  for (std::size_t i = 1; i < dictionary.size(); i++)
  {
    // Group and element form one 32-bit key, (0x0028,0x0010) giving 0x00280010. The cast comes
    // before the shift because a group such as 0xFFFE would overflow a signed int. The strict
    // comparison also rules out a tag listed twice.
    const auto key = [](const DicomElementEntry &e)
    { return static_cast<std::uint32_t>(e.group) << 16 | e.element; };
    EXPECT_LT(key(dictionary[i - 1]), key(dictionary[i])) << i;
  }
  const DicomElementEntry &rows = LookupDicomElement(0x0028, 0x0010);
  EXPECT_STREQ(rows.vr, "US");
  EXPECT_STREQ(rows.description, "Rows");
  EXPECT_STREQ(LookupDicomElement(0xFFFE, 0xE000).vr, "!!");
  // A tag that is not listed still yields a usable entry, marked by group 0xFFFF, with "xs" as its
  // VR and an empty description.
  const DicomElementEntry &unknown = LookupDicomElement(0x0019, 0x101E);
  EXPECT_EQ(unknown.group, 0xFFFF);
  EXPECT_STREQ(unknown.vr, "xs");
  EXPECT_STREQ(unknown.description, "");
}

// The 2x2 gray picture with and without preamble, implicit and explicit:
// a PseudoClass image stretched to the full range.
TEST_F(DCMTest, ReadsGrayWithAndWithoutPreamble)
{
  for (const bool preamble : {false, true})
    for (const bool explicit_vr : {false, true})
    {
      SCOPED_TRACE(std::to_string(preamble) + std::to_string(explicit_vr));
      // The implicit files name no transfer syntax, so the reader has to work out their form
      // without one.
      DicomFile file(preamble, explicit_vr, explicit_vr ? "1.2.840.10008.1.2.1" : "");
      file.Text(0x0008, 0x0020, "DA", "20260101");
      file.Text(0x0010, 0x0010, "PN", "Doe^Jane");
      file.Geometry(2, 2, 8, 8);
      const Bytes bytes = file.Finish({10, 20, 30, 40});
      ScopedException exception;
      ImageListPtr image = coder_fixtures::Decode("DCM", bytes, exception.get());
      ASSERT_NE(image, nullptr) << exception.reason();
      EXPECT_EQ(exception.record.severity, UndefinedException);
      EXPECT_EQ(image->columns, 2u);
      EXPECT_EQ(image->rows, 2u);
      EXPECT_EQ(image->storage_class, PseudoClass);
      const std::vector<int> reds = Reds(image.get());
      // The samples 10 to 40 are stretched so that the lowest becomes 0 and the highest 255. The
      // two between are checked for order only, which leaves their exact values open.
      EXPECT_EQ(reds.front(), 0);
      EXPECT_EQ(reds.back(), 255);
      EXPECT_LT(reds[1], reds[2]);
      const ImageAttribute *name = GetImageAttribute(image.get(), "PatientName");
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name->value, "Doe^Jane");
      ASSERT_NE(GetImageAttribute(image.get(), "StudyDate"), nullptr);
    }
}

// 16-bit samples (12 stored) in both byte orders: each word less 0x7FFF,
// masked to 12 bits, scaled to 8 bits.
TEST_F(DCMTest, SixteenBitSamplesAreOffsetMaskedAndScaled)
{
  // Worked through: 0x7FFF gives 0; 0x8FFE gives 0xFFF, hence 255; 0x0000 wraps to 0x8001, masked
  // to 1, which scales to 0; 0x87FF gives 0x800, and 2048 x 255 / 4095 = 127.5 rounds up to 128.
  const std::uint16_t words[] = {0x7FFF, 0x8FFE, 0x0000, 0x87FF};
  const std::vector<int> expected = {0, 255, 0, 128};
  for (const bool big_endian : {false, true})
  {
    SCOPED_TRACE(big_endian);
    DicomFile file(true, true, big_endian ? "1.2.840.10008.1.2.2" : "1.2.840.10008.1.2.1");
    file.Geometry(2, 2, 16, 12);
    Bytes pixels;
    // Only the sample words change byte order between the two passes; DicomFile writes tags and
    // lengths low byte first in both.
    for (std::uint16_t w : words)
      if (big_endian)
        pixels.insert(pixels.end(),
                      {static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w)});
      else
        pixels.insert(pixels.end(),
                      {static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8)});
    ScopedException exception;
    ImageListPtr image = coder_fixtures::Decode("DCM", file.Finish(pixels), exception.get());
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(Reds(image.get()), expected);
  }
}

// Bits allocated and stored 12: 34 12 AB give 0x123 and 0xB04; F0 FF 00 give
// 0xFFF and 0.
TEST_F(DCMTest, PackedTwelveBitPairs)
{
  DicomFile file(false, false);
  file.Geometry(2, 2, 12, 12);
  ScopedException exception;
  ImageListPtr image = coder_fixtures::Decode(
      "DCM", file.Finish({0x34, 0x12, 0xAB, 0xF0, 0xFF, 0x00}), exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  // Adding 0.5 before the cast rounds to the nearest value: 0x123 (291) becomes 18 and 0xB04
  // (2820) becomes 176.
  const auto scaled = [](int index) { return static_cast<int>(index * 255.0 / 4095 + 0.5); };
  EXPECT_EQ(Reds(image.get()), (std::vector<int>{scaled(0x123), scaled(0xB04), 255, 0}));
}

TEST_F(DCMTest, PlanarAndInterleavedRGB)
{
  for (const bool planar : {false, true})
  {
    SCOPED_TRACE(planar);
    DicomFile file(true, true, "1.2.840.10008.1.2.1");
    file.Geometry(2, 1, 8, 8, 3);
    file.US(0x0028, 0x0006, planar ? 1 : 0);
    // Both layouts hold the same two pixels, (10,20,30) and (11,21,31), so one expected result
    // serves both passes; only the interlace field tells them apart.
    const Bytes pixels = planar ? Bytes{10, 11, 20, 21, 30, 31} : Bytes{10, 20, 30, 11, 21, 31};
    ScopedException exception;
    ImageListPtr image = coder_fixtures::Decode("DCM", file.Finish(pixels), exception.get());
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(image->storage_class, DirectClass);
    EXPECT_EQ(image->interlace, planar ? PlaneInterlace : NoInterlace);
    EXPECT_EQ(coder_fixtures::Samples(image.get()), (Bytes{10, 20, 30, 11, 21, 31}));
  }
}

// A palette of two entries; an index past it reads as entry 0 and is
// reported.
TEST_F(DCMTest, PaletteAndAnIndexPastIt)
{
  DicomFile file(false, false);
  file.Geometry(3, 1, 8, 8);
  // Each table holds two 16-bit entries, low byte first. Together they make entry 0 green and
  // entry 1 red, so the pixels 1, 0, 7 come out red, green and green again, the last through the
  // fallback to entry 0.
  file.Element(0x0028, 0x1201, "OW", {0x00, 0x00, 0xFF, 0xFF});
  file.Element(0x0028, 0x1202, "OW", {0xFF, 0xFF, 0x00, 0x00});
  file.Element(0x0028, 0x1203, "OW", {0x00, 0x00, 0x00, 0x00});
  ScopedException exception;
  ImageListPtr image = coder_fixtures::Decode("DCM", file.Finish({1, 0, 7}), exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->colors, 2u);
  EXPECT_EQ(coder_fixtures::Samples(image.get()), (Bytes{255, 0, 0, 0, 255, 0, 0, 255, 0}));
  // The report is looked up in the image's own exception record, not in the one passed to Decode.
  EXPECT_EQ(std::string(image->exception.reason), "InvalidColormapIndex");
}

TEST_F(DCMTest, FramesAndSubimageRange)
{
  DicomFile file(false, false);
  file.Geometry(2, 1, 8, 8);
  file.Text(0x0028, 0x0008, "IS", "3");
  // Three frames of two pixels each. The middle one is reversed, so a reader that repeated the
  // first frame would be noticed.
  const Bytes bytes = file.Finish({0, 255, 255, 0, 0, 255});
  ScopedException exception;
  ImageListPtr all = coder_fixtures::Decode("DCM", bytes, exception.get());
  ASSERT_NE(all, nullptr) << exception.reason();
  EXPECT_EQ(GetImageListLength(all.get()), 3u);
  EXPECT_EQ(Reds(all->next), (std::vector<int>{255, 0}));
  ImageListPtr two = coder_fixtures::Decode("DCM", bytes, exception.get(),
                                            [](ImageInfo *info)
                                            {
                                              // Start at frame 0 and take two frames, leaving the
                                              // third unread.
                                              info->subimage = 0;
                                              info->subrange = 2;
                                            });
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(GetImageListLength(two.get()), 2u);
  // A third frame cut short: the two before it are kept.
  const Bytes cut(bytes.begin(), bytes.end() - 1);
  // A fresh record, so that the reason checked below can only come from this decode. It is set
  // even though images are returned.
  ScopedException cut_exception;
  ImageListPtr kept = coder_fixtures::Decode("DCM", cut, cut_exception.get());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(GetImageListLength(kept.get()), 2u);
  EXPECT_EQ(cut_exception.reason(), "UnexpectedEndOfFile");
}

TEST_F(DCMTest, VerboseListsEachElement)
{
  DicomFile file(true, true, "1.2.840.10008.1.2.1");
  // Preamble 132, element header 8 and padded UID 20 make 160, so the rows element is expected at
  // 0x00A0.
  const std::size_t offset = file.size();
  // Geometry is not used here: the bits elements are left out, and 512 rows of one column match
  // the 512 pixel bytes at one byte per sample.
  file.US(0x0028, 0x0010, 512);
  file.US(0x0028, 0x0011, 1);
  file.US(0x0028, 0x0002, 1);
  Bytes pixels(512, 7);
  const Bytes bytes = file.Finish(pixels);
  ::testing::internal::CaptureStdout();
  ScopedException exception;
  ImageListPtr image = coder_fixtures::Decode("DCM", bytes, exception.get(),
                                              [](ImageInfo *info) { info->verbose = 1; });
  // Ends the capture before the first assertion, since a failing ASSERT returns at once and would
  // leave stdout captured.
  const std::string listing = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(image, nullptr) << exception.reason();
  char expected[128];
  std::snprintf(expected, sizeof(expected), "0x%04lX    1 US-US (0x0028,0x0010) Rows: 512\n",
                static_cast<unsigned long>(offset));
  EXPECT_NE(listing.find(expected), std::string::npos) << listing;
  // The closing dot stands where the value has its NUL padding byte.
  EXPECT_NE(listing.find("UI-UI (0x0002,0x0010) Transfer Syntax UID: 1.2.840.10008.1.2.1."),
            std::string::npos)
      << listing;
  // The line break directly after the colon shows that the pixel values themselves are not listed.
  EXPECT_NE(listing.find("(0x7fe0,0x0010) Pixel Data: \n"), std::string::npos) << listing;
}

// JPEG pixel data is the JPEG coder's picture of the bytes from FF D8 FF on.
TEST_F(DCMTest, EmbeddedJPEGIsReadAsJPEG)
{
  coder_fixtures::TempDir folder;
  const std::string path = folder.File("picture.jpg");
  ImageListPtr source = coder_fixtures::MakeImage(16, 8, coder_fixtures::PhotoPixel);
  ASSERT_TRUE(coder_fixtures::EncodeToFile("JPEG", source.get(), path));
  const Bytes jpeg = coder_fixtures::ReadBytes(path);
  ScopedException jpeg_exception;
  // JPEG is lossy, so the reference is the same stream decoded directly, not the source picture.
  ImageListPtr direct = coder_fixtures::Decode("JPEG", jpeg, jpeg_exception.get());
  ASSERT_NE(direct, nullptr);
  for (const char *syntax : {"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.70"})
  {
    SCOPED_TRACE(syntax);
    DicomFile file(true, true, syntax);
    file.Geometry(16, 8, 8, 8, 3);
    // An encapsulated value: an empty offset table item, then the stream.
    Bytes pixels = {0xFE, 0xFF, 0x00, 0xE0, 0, 0, 0, 0, 0xFE, 0xFF, 0x00, 0xE0};
    // The second item header above still lacks its length, which is appended here as four bytes,
    // low byte first.
    const std::uint32_t length = static_cast<std::uint32_t>(jpeg.size());
    for (int i = 0; i < 4; i++)
      pixels.push_back(static_cast<unsigned char>(length >> (8 * i)));
    pixels.insert(pixels.end(), jpeg.begin(), jpeg.end());
    // The sequence delimiter (0xFFFE,0xE0DD) with zero length closes the value, whose declared
    // length 0xFFFFFFFF means undefined.
    pixels.insert(pixels.end(), {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0});
    ScopedException exception;
    ImageListPtr image =
        coder_fixtures::Decode("DCM", file.Finish(pixels, 0xFFFFFFFF), exception.get());
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_TRUE(coder_fixtures::SamePixels(direct.get(), image.get()));
    // The image reports the embedded format rather than DCM.
    EXPECT_STREQ(image->format, "JPEG");
  }
  // Bytes after the marker that are no JPEG are never read as another
  // format: a PNM header there fails as JPEG.
  DicomFile file(false, true, "1.2.840.10008.1.2.4.50");
  file.Geometry(1, 1, 8, 8);
  ScopedException exception;
  const std::string pnm = "P5\n1 1\n255\n\x7f";
  // FF D8 FF is what sends the data to the JPEG coder; the valid PNM after it must not be
  // recognised by its own signature.
  Bytes pixels = {0xFF, 0xD8, 0xFF};
  pixels.insert(pixels.end(), pnm.begin(), pnm.end());
  EXPECT_EQ(coder_fixtures::Decode("DCM", file.Finish(pixels, 0xFFFFFFFF), exception.get()),
            nullptr);
  EXPECT_GE(exception.record.severity, ErrorException);
}

// A truncated file ends with an error, and quickly.
TEST_F(DCMTest, TruncatedFilesEndWithAnError)
{
  DicomFile file(true, true, "1.2.840.10008.1.2.1");
  file.Text(0x0010, 0x0010, "PN", "Doe^Jane");
  file.Geometry(64, 64, 8, 8);
  // Everything before the samples takes 238 bytes (132 + 28 + 16 + 50 + 12), so a cut falls either
  // among the elements or in the only frame. With no complete frame to keep, no image may be
  // returned.
  const Bytes whole = file.Finish(Bytes(64 * 64, 9));
  const auto start = std::chrono::steady_clock::now();
  coder_fixtures::ExpectCutsEndCleanly(
      whole.size(),
      [&](std::size_t length, ExceptionInfo *exception) {
        return coder_fixtures::Decode("DCM", Bytes(whole.begin(), whole.begin() + length),
                                      exception);
      },
      [](std::size_t, const Image *image, const ExceptionInfo &exception)
      {
        EXPECT_EQ(image, nullptr);
        EXPECT_GE(exception.severity, ErrorException);
      },
      coder_fixtures::TruncationCuts{0, 300, 509});
  // The limit covers the whole series of cuts together, to catch a reader that keeps looping at
  // the end of its data.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(DCMTest, HostileFilesFail)
{
  // Builds an explicit file without preamble: syntax first, then whatever build adds, then pixel
  // data with its true length.
  const auto file = [](const std::function<void(DicomFile *)> &build, const Bytes &pixels)
  {
    DicomFile f(false, true, "1.2.840.10008.1.2.1");
    build(&f);
    const Bytes bytes = f.Finish(pixels);
    return std::string(bytes.begin(), bytes.end());
  };
  // Each row is a name, the file and the expected reason. The RLE case adds a second transfer
  // syntax after the one the lambda wrote, so the later value has to win. The huge image declares
  // 65535 x 65535 samples, over four billion, but supplies 3 bytes.
  const coder_fixtures::HostileInput inputs[] = {
      {"empty", "", "NotADCMImageFile"},
      {"RLE lossless",
       file([](DicomFile *f) { f->Text(0x0002, 0x0010, "UI", "1.2.840.10008.1.2.5", true); }, {1}),
       "RLECompressionNotSupported"},
      {"no rows", file([](DicomFile *f) { f->US(0x0028, 0x0011, 2); }, {1, 2}), "NotADCMImageFile"},
      {"32 bits", file([](DicomFile *f) { f->Geometry(1, 1, 32, 32); }, {1, 2, 3, 4}),
       "ImageDepthNotSupported"},
      {"2 samples", file([](DicomFile *f) { f->Geometry(1, 1, 8, 8, 2); }, {1, 2}),
       "ImproperImageHeader"},
      {"value past the end",
       []
       {
         DicomFile f(false, true);
         f.Geometry(1, 1, 8, 8);
         // With no pixels this ends in a bare explicit OW header: 4 bytes of tag, 2 of VR, 2
         // reserved and 4 of length, the 12 bytes removed next.
         Bytes bytes = f.Finish({});
         // In place of the pixel data header, an OB element claiming 1 MB.
         bytes.erase(bytes.end() - 12, bytes.end());
         // The length bytes 00 00 10 00 read as 0x00100000, or 1048576, and the file ends right
         // after them.
         bytes.insert(bytes.end(), {0x09, 0x00, 0x10, 0x00, 'O', 'B', 0, 0, 0, 0, 0x10, 0});
         return std::string(bytes.begin(), bytes.end());
       }(),
       "UnexpectedEndOfFile"},
      {"huge image, short data",
       file([](DicomFile *f) { f->Geometry(65535, 65535, 8, 8); }, {1, 2, 3}),
       "InsufficientImageDataInFile"},
  };
  coder_fixtures::ExpectHostileInputsFail(
      [](const ImageInfo *info, ExceptionInfo *exception) -> Image *
      { return GetQuarleInfo("DCM", exception)->decoder(info, exception); },
      "DCM", inputs);
}
} // namespace
} // namespace dcm_test
