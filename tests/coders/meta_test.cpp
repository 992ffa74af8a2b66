// META coder: the text forms of Photoshop resources and IPTC records both
// ways, the raw profile formats, the JPEG embedder and truncated profiles.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "tests/common/scoped_env.h"
#include "tests/common/byte_words.h"

namespace meta_test
{
namespace
{
using Bytes = std::string;

// One read or write through a memory blob in a format tag, with its own
// options and exception record.
class MetaRoad
{
public:
  // The tag goes into the format and in front of the file name, since Read passes only info_ and
  // the bytes to say which coder is meant.
  explicit MetaRoad(const char *tag)
  {
    InitializeExceptionInfo(&exception_);
    info_ = CloneImageInfo(nullptr);
    std::snprintf(info_->format, MaxTextSize, "%s", tag);
    std::snprintf(info_->filename, MaxTextSize, "%s:memory", tag);
  }
  ~MetaRoad()
  {
    // Only an image that came from Read is destroyed here; an image passed to Write stays the
    // caller's.
    if (image_ != nullptr)
      DestroyImageList(image_);
    DestroyImageInfo(info_);
    DestroyExceptionInfo(&exception_);
  }
  Image *Read(const Bytes &bytes)
  {
    // The object keeps ownership, so the returned pointer is good only while the MetaRoad lives.
    // Read once per object: a second call would overwrite image_ and the first image would never
    // be destroyed.
    image_ = BlobToImage(info_, bytes.data(), bytes.size(), &exception_);
    return image_;
  }
  // The bytes written for image; false with the reason in reason().
  bool Write(Image *image, Bytes *bytes)
  {
    // The tag replaces the format the image had, so an image read as ICC can be written as ICM.
    // The caller's image keeps the new format afterwards.
    std::snprintf(image->format, MaxTextSize, "%s", info_->format);
    std::size_t length = 0;
    void *blob = ImageToBlob(info_, image, &length, &exception_);
    if (blob == nullptr)
      return false;
    // The bytes are copied by length, zeros included, so the blob can be released at once. When
    // the write fails, bytes keeps its old content.
    bytes->assign(static_cast<const char *>(blob), length);
    ReleaseMemory(&blob);
    return true;
  }
  // Gives access to options that must be set before Read, such as the profile that APP1JPEG
  // embeds.
  ImageInfo *info() { return info_; }
  // A null reason becomes an empty string, because a std::string must not be built from a null
  // pointer.
  std::string reason() const { return exception_.reason != nullptr ? exception_.reason : ""; }
  ExceptionType severity() const { return exception_.severity; }

private:
  ImageInfo *info_;
  ExceptionInfo exception_;
  Image *image_ = nullptr;
};

// A null buffer counts as an empty profile. The length decides where the bytes end, so zeros
// inside a profile survive.
Bytes ProfileOf(const ProfileInfo &profile)
{
  return profile.info == nullptr
             ? Bytes()
             : Bytes(reinterpret_cast<const char *>(profile.info), profile.length);
}

// The old buffer is released first, so info must be null or hold memory that ReleaseMemory
// accepts.
void SetProfile(ProfileInfo *profile, const Bytes &bytes)
{
  ReleaseMemory(&profile->info);
  // The extra byte keeps the request above zero when bytes is empty; the stored length leaves it
  // out.
  profile->info = static_cast<unsigned char *>(AcquireMemory(bytes.size() + 1));
  std::memcpy(profile->info, bytes.data(), bytes.size());
  profile->length = bytes.size();
}

// An IPTC record is the marker 0x1c, the record and dataset numbers, a big-endian 16-bit size and
// the data. Record(2, 5, "Sunset") is 1c 02 05 00 06 and six letters, 11 bytes. The size field
// keeps only the low 16 bits, so data must stay below 65536 bytes.
Bytes Record(int record, int dataset, const Bytes &data)
{
  Bytes out = {'\x1c', static_cast<char>(record), static_cast<char>(dataset),
               static_cast<char>(data.size() >> 8), static_cast<char>(data.size() & 0xFF)};
  return out + data;
}

using byte_words::BE32;

// A Photoshop resource with an empty name.
Bytes Resource(int id, const Bytes &data)
{
  Bytes out = "8BIM";
  // The id is stored high byte first: 1028 becomes 04 04 and 1000 becomes 03 e8.
  out += static_cast<char>(id >> 8);
  out += static_cast<char>(id & 0xFF);
  out += Bytes("\0\0", 2); // empty name and its pad byte
  out += BE32(static_cast<std::uint32_t>(data.size())) + data;
  // The pad byte is not counted in the length field. Resource(1000, "x") comes to 4 + 2 + 2 + 4 +
  // 1 = 13 bytes and is padded to 14, while its length field still says 1.
  if (out.size() % 2 != 0)
    out += '\0';
  return out;
}

// A 1x1 image to carry profiles into the writers.
struct Carrier
{
  Carrier()
  {
    InitializeExceptionInfo(&exception);
    const unsigned char pixel[] = {1, 2, 3};
    image = ConstituteImage(1, 1, "RGB", CharPixel, pixel, &exception);
  }
  ~Carrier()
  {
    DestroyImage(image);
    DestroyExceptionInfo(&exception);
  }
  ExceptionInfo exception;
  Image *image;
};

TEST(MetaText, IPTCRecordsToTextAndBack)
{
  // The records take 5 and 11 bytes, 16 together, so no pad byte is needed on the way back.
  const Bytes records = Record(2, 0, "") + Record(2, 5, "Sunset");
  Carrier carrier;
  SetProfile(&carrier.image->iptc_profile,
             Bytes("8BIM\x04\x04\0\0", 8) + BE32(records.size()) + records);
  MetaRoad writer("IPTCTEXT");
  Bytes text;
  ASSERT_TRUE(writer.Write(carrier.image, &text)) << writer.reason();
  // Dataset 0 has no name between its number and its value, while dataset 5 gains one from the
  // writer.
  EXPECT_EQ(text, "2#0=\"\"\r\n2#5#Image Name=\"Sunset\"\r\n");

  MetaRoad reader("IPTCTEXT");
  Image *image = reader.Read(text);
  ASSERT_NE(image, nullptr) << reader.reason();
  // The text describes no pixels, so the profile is expected on a 1x1 image.
  EXPECT_EQ(image->columns, 1u);
  EXPECT_EQ(image->rows, 1u);
  // The records behind resource 1028's header, whose length field holds
  // their total size (odd sizes gain a pad byte).
  Bytes expected = records;
  if (expected.size() % 2 != 0)
    expected += '\0';
  EXPECT_EQ(ProfileOf(image->iptc_profile),
            Bytes("8BIM\x04\x04\0\0", 8) + BE32(expected.size()) + expected);
}

TEST(MetaText, SpecialBytesBecomeEntitiesAndReadBack)
{
  // The 17 bytes mix quotes and an ampersand, which have named entities, with the bytes 7 and 255,
  // which are written as decimal ones.
  const Bytes value("say \"hi\" & \x07 bye\xff", 17);
  Carrier carrier;
  // The records are attached bare here, without the resource header used in the test above, so the
  // writer has to find them in both layouts.
  SetProfile(&carrier.image->iptc_profile, Record(2, 0, "") + Record(2, 120, value));
  MetaRoad writer("IPTCTEXT");
  Bytes text;
  ASSERT_TRUE(writer.Write(carrier.image, &text)) << writer.reason();
  EXPECT_NE(text.find("2#120#Caption=\"say &quot;hi&quot; &amp; &#7; bye&#255;\"\r\n"), Bytes::npos)
      << text;

  MetaRoad reader("IPTCTEXT");
  Image *image = reader.Read(text);
  ASSERT_NE(image, nullptr);
  // The searched record includes its size field, so this also checks that the size is 17, the
  // count of decoded bytes, and not the length of the text with its entities.
  EXPECT_NE(ProfileOf(image->iptc_profile).find(Record(2, 120, value)), Bytes::npos);
  // Named references are read without regard to case, and &apos; too.
  MetaRoad upper("IPTCTEXT");
  // The line has no dataset name either, so the name must be optional for the reader. The value
  // decodes to the five bytes a&b'c.
  Image *named = upper.Read("2#5=\"a&AMP;b&Apos;c\"\r\n");
  ASSERT_NE(named, nullptr);
  EXPECT_NE(ProfileOf(named->iptc_profile).find(Record(2, 5, "a&b'c")), Bytes::npos);
}

TEST(MetaText, ResourcesToTextAndBackLeaveOutTheThumbnail)
{
  const Bytes iptc = Record(2, 0, "") + Record(2, 25, "sea");
  // The thumbnail, resource 1033, sits between the two others and has an odd length of 5, so the
  // writer must step over its data and its pad byte to find resource 1028.
  const Bytes profile = Resource(1000, "abc") + Resource(1033, "THUMB") + Resource(1028, iptc);
  Carrier carrier;
  SetProfile(&carrier.image->iptc_profile, profile);
  MetaRoad writer("8BIMTEXT");
  Bytes text;
  ASSERT_TRUE(writer.Write(carrier.image, &text)) << writer.reason();
  // Resource 1028 appears as a marker line with the value IPTC, followed by one line for each of
  // its records.
  EXPECT_EQ(text,
            "8BIM#1000=\"abc\"\r\n8BIM#1028=\"IPTC\"\r\n2#0=\"\"\r\n2#25#Keyword=\"sea\"\r\n");

  MetaRoad reader("8BIMTEXT");
  Image *image = reader.Read(text);
  ASSERT_NE(image, nullptr) << reader.reason();
  // The 13 bytes of records are odd in length, so equality here also needs the reader to put the
  // pad byte back.
  EXPECT_EQ(ProfileOf(image->iptc_profile), Resource(1000, "abc") + Resource(1028, iptc));

  // The wide forms carry the same lines as 16-bit little-endian characters.
  MetaRoad wide("8BIMWTEXT");
  Bytes wide_text;
  ASSERT_TRUE(wide.Write(carrier.image, &wide_text)) << wide.reason();
  // Exactly two bytes for each character leaves no room for a byte-order mark.
  ASSERT_EQ(wide_text.size(), 2 * text.size());
  MetaRoad wide_reader("8BIMWTEXT");
  Image *from_wide = wide_reader.Read(wide_text);
  ASSERT_NE(from_wide, nullptr);
  EXPECT_EQ(ProfileOf(from_wide->iptc_profile), ProfileOf(image->iptc_profile));
}

TEST(MetaText, NamedResourcesKeepTheirNameAndLongNamesAreCut)
{
  MetaRoad reader("8BIMTEXT");
  // The name's length is held in one byte, so 300 characters cannot fit and 255 is the most that
  // can be kept.
  const Bytes long_name(300, 'n');
  Image *image = reader.Read("8BIM#2000#Path one=\"xy\"\r\n8BIM#2001#" + long_name + "=\"z\"\r\n");
  ASSERT_NE(image, nullptr);
  const Bytes profile = ProfileOf(image->iptc_profile);
  // The length byte and an even-length name take an odd size: a pad byte.
  EXPECT_EQ(profile.substr(0, 22), Bytes("8BIM\x07\xd0\x08Path one", 15) + '\0' + BE32(2) + "xy");
  // The id 2001 is 07 d1, and the length byte ff is followed by 255 letters of the name.
  EXPECT_NE(profile.find(Bytes("8BIM\x07\xd1\xff", 7) + Bytes(255, 'n')), Bytes::npos);

  Carrier carrier;
  SetProfile(&carrier.image->iptc_profile, profile);
  MetaRoad writer("8BIMTEXT");
  Bytes text;
  ASSERT_TRUE(writer.Write(carrier.image, &text));
  // The 24 characters end at the carriage return of the first line, so the line with the cut name
  // is not compared.
  EXPECT_EQ(text.substr(0, 24), "8BIM#2000#Path one=\"xy\"\r");
}

TEST(MetaText, OverlongValuesAreDroppedWithAWarning)
{
  MetaRoad reader("IPTCTEXT");
  // 32768 is one more than 32767, the largest size an ordinary IPTC record can state, as the top
  // bit of the size field marks an extended one. The second line shows that reading goes on after
  // the dropped value.
  Image *image = reader.Read("2#5=\"" + Bytes(32768, 'v') + "\"\r\n2#25=\"kept\"\r\n");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(reader.severity(), CoderWarning);
  // The record's odd size gains a pad byte.
  EXPECT_EQ(ProfileOf(image->iptc_profile).substr(12), Record(2, 25, "kept") + '\0');
}

TEST(MetaRaw, ProfilesRoundTripByteForByte)
{
  // The explicit length is needed because the bytes start with zeros, which would end a plain C
  // string at once.
  const Bytes icc("\0\0\x02\x0cicc profile bytes\xff", 22);
  MetaRoad icc_reader("ICC");
  Image *image = icc_reader.Read(icc);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(ProfileOf(image->color_profile), icc);
  // Both tags use color_profile, so what was read as ICC must come out unchanged as ICM.
  MetaRoad icm_writer("ICM");
  Bytes written;
  ASSERT_TRUE(icm_writer.Write(image, &written));
  EXPECT_EQ(written, icc);

  const Bytes app1("Exif\0\0MM\0*", 10);
  MetaRoad app1_reader("APP1");
  Image *with_app1 = app1_reader.Read(app1);
  ASSERT_NE(with_app1, nullptr);
  ASSERT_EQ(with_app1->generic_profiles, 1u);
  // APP1 has no field of its own in the image: it is kept in the generic list and found again by
  // this name.
  EXPECT_STREQ(with_app1->generic_profile[0].name, "APP1");
  MetaRoad app1_writer("APP1");
  ASSERT_TRUE(app1_writer.Write(with_app1, &written));
  EXPECT_EQ(written, app1);

  const Bytes resources = Resource(1000, "x");
  MetaRoad bim_reader("8BIM");
  Image *with_8bim = bim_reader.Read(resources);
  ASSERT_NE(with_8bim, nullptr);
  MetaRoad bim_writer("8BIM");
  ASSERT_TRUE(bim_writer.Write(with_8bim, &written));
  EXPECT_EQ(written, resources);

  // IPTC writes the stream that starts at record 2:0, whatever precedes it.
  MetaRoad iptc_reader("IPTC");
  const Bytes stream = Record(2, 0, "") + Record(2, 5, "x");
  // Record 1:90 takes the first eight bytes and must be missing from the output. The stream has 11
  // bytes and is expected without a pad byte.
  Image *with_iptc = iptc_reader.Read(Record(1, 90, "\x1b%G") + stream);
  ASSERT_NE(with_iptc, nullptr);
  MetaRoad iptc_writer("IPTC");
  ASSERT_TRUE(iptc_writer.Write(with_iptc, &written));
  EXPECT_EQ(written, stream);
}

TEST(MetaRaw, ExifAndXmpReadNoProfile)
{
  for (const char *tag : {"EXIF", "XMP"})
  {
    MetaRoad reader(tag);
    Image *image = reader.Read("anything");
    // The read still yields an image, so only the warning tells the caller that no profile was
    // taken.
    ASSERT_NE(image, nullptr) << tag;
    EXPECT_EQ(image->generic_profiles, 0u);
    EXPECT_EQ(image->iptc_profile.length, 0u);
    EXPECT_EQ(reader.severity(), CoderWarning) << tag;
  }
}

TEST(MetaRaw, WritersSayWhatIsMissing)
{
  struct Case
  {
    const char *tag, *reason;
  } cases[] = {{"8BIM", "No8BIMDataIsAvailable"},
               {"8BIMTEXT", "No8BIMDataIsAvailable"},
               {"IPTC", "NoIPTCProfileAvailable"},
               {"IPTCTEXT", "NoIPTCDataIsAvailable"},
               {"APP1", "NoAPP1DataIsAvailable"},
               {"EXIF", "NoAPP1DataIsAvailable"},
               {"ICC", "NoColorProfileAvailable"},
               // APP1JPEG only reads: it has no encoder, so the listing says
               // "r--" and a write fails as for any read-only format.
               {"APP1JPEG", "NoEncodeDelegateForThisImageFormat"}};
  // Each case gets a fresh image, because a write changes the image's format and leaves its reason
  // in the image's exception record.
  for (const Case &c : cases)
  {
    Carrier carrier;
    MetaRoad writer(c.tag);
    Bytes bytes;
    EXPECT_FALSE(writer.Write(carrier.image, &bytes)) << c.tag;
    // The reason is looked up in the image here, not in the writer's own record.
    EXPECT_STREQ(carrier.image->exception.reason, c.reason) << c.tag;
  }
  // A profile without a 2:0 record holds no IPTC stream.
  Carrier carrier;
  SetProfile(&carrier.image->iptc_profile, Record(2, 5, "x"));
  MetaRoad writer("IPTC");
  Bytes bytes;
  EXPECT_FALSE(writer.Write(carrier.image, &bytes));
  // The reason differs from the one in the table: here a profile exists, but no stream starts in
  // it.
  EXPECT_STREQ(carrier.image->exception.reason, "NoIPTCInfoWasFound");
}

TEST(MetaRaw, TheFirstProfileOfTheNameCountsEvenWhenEmpty)
{
  Carrier carrier;
  Image *image = carrier.image;
  image->generic_profiles = 3;
  // The memory is raw, so the three entries are assigned whole below before anything reads them.
  image->generic_profile = static_cast<ProfileInfo *>(AcquireMemory(3 * sizeof(ProfileInfo)));
  // AcquireString gives a name that can be written to, which the renaming further down relies on.
  image->generic_profile[0] = ProfileInfo{0, AcquireString("APP1"), nullptr};
  image->generic_profile[1] = ProfileInfo{0, AcquireString("EXIF"), nullptr};
  image->generic_profile[2] = ProfileInfo{0, AcquireString("EXIF"), nullptr};
  SetProfile(&image->generic_profile[2], "data");
  MetaRoad writer("EXIF");
  Bytes bytes;
  // Entry 1 is the first EXIF profile and is empty, so the write must fail although entry 2 holds
  // data.
  EXPECT_FALSE(writer.Write(image, &bytes));
  EXPECT_STREQ(image->exception.reason, "NoAPP1DataIsAvailable");
  // The empty APP1 profile does not hide an EXIF one from the EXIF writer.
  image->generic_profile[1].name[0] = 'X';
  // Entry 1 is now called XXIF, which makes entry 2 the first EXIF profile.
  MetaRoad again("EXIF");
  ASSERT_TRUE(again.Write(image, &bytes));
  EXPECT_EQ(bytes, "data");
}

// A small JPEG made by our own writer.
Bytes SmallJPEG()
{
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  const unsigned char rgb[8 * 8 * 3] = {};
  ImagePtr image(ConstituteImage(8, 8, "RGB", CharPixel, rgb, &exception));
  ImageInfo *info = CloneImageInfo(nullptr);
  std::strcpy(info->format, "JPEG");
  std::strcpy(image->format, "JPEG");
  std::size_t length = 0;
  void *blob = ImageToBlob(info, image.get(), &length, &exception);
  // A failed write gives an empty string; the embedding test catches that with its size check
  // before it indexes the bytes.
  Bytes bytes = blob != nullptr ? Bytes(static_cast<const char *>(blob), length) : Bytes();
  ReleaseMemory(&blob);
  DestroyImageInfo(info);
  image.reset();
  DestroyExceptionInfo(&exception);
  return bytes;
}

TEST(MetaJPEG, EmbedsTheProfileAfterAPP0AndDropsTheOldOne)
{
  Bytes jpeg = SmallJPEG();
  ASSERT_GT(jpeg.size(), 20u);
  ASSERT_EQ(jpeg.substr(0, 4), "\xff\xd8\xff\xe0");
  // An old APP13 right after APP0 must go.
  const std::size_t app0_end =
      4 + ((static_cast<unsigned char>(jpeg[4]) << 8) | static_cast<unsigned char>(jpeg[5]));
  // The segment length at offset 4 counts its own two bytes but not the marker, so a length of 16
  // would put the next marker at 20. The inserted segment is a marker, a length of 6 and four
  // letters, eight bytes in all.
  jpeg.insert(app0_end, Bytes("\xff\xed\x00\x06OLD!", 8));
  const Bytes profile = Resource(1028, Record(2, 0, "") + Record(2, 5, "abc"));
  MetaRoad reader("APP1JPEG");
  // The info only borrows these bytes. The profile is declared before the reader and therefore
  // outlives it.
  reader.info()->profile.info =
      reinterpret_cast<unsigned char *>(const_cast<char *>(profile.data()));
  reader.info()->profile.length = profile.size();
  Image *image = reader.Read(jpeg);
  ASSERT_NE(image, nullptr) << reader.reason();
  // The rewritten JPEG is handed back whole as a generic profile.
  ASSERT_EQ(image->generic_profiles, 1u);
  const Bytes out = ProfileOf(image->generic_profile[0]);
  EXPECT_EQ(out.find("OLD!"), Bytes::npos);
  // The 16 extra bytes are the length field's own two and the 14 of the Photoshop header with its
  // NUL. This profile has 26 bytes, which gives 42.
  const std::size_t segment = profile.size() + profile.size() % 2 + 16;
  const Bytes app13 = Bytes("\xff\xed", 2) + static_cast<char>(segment >> 8) +
                      static_cast<char>(segment & 0xFF) + Bytes("Photoshop 3.0\0", 14) + profile;
  EXPECT_EQ(out.substr(app0_end, app13.size()), app13);
  // At this point jpeg already contains the old segment, hence the 8 taken off.
  EXPECT_EQ(out.size(), jpeg.size() - 8 + app13.size() + profile.size() % 2);

  // The result is still a JPEG that libjpeg's own decoder reads.
  ScratchFolder scratch;
  const std::string path = scratch.path() + "/embedded.jpg";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // djpeg opens it.
  std::ofstream(path, std::ios::binary) << out;
  const std::string command = "djpeg -pnm " + path + " > /dev/null";
  // This needs djpeg on the path; a missing program also gives a nonzero status.
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(MetaJPEG, RefusesWhatItCannotEmbed)
{
  const Bytes profile = Resource(1028, Record(2, 0, ""));
  struct Case
  {
    // The case owns its bytes, so the pointer lent to the reader stays valid. In the last case
    // 65520 + 16 is 65536, one more than a segment can hold.
    Bytes jpeg;
    Bytes profile;
    const char *reason;
  } cases[] = {
      {SmallJPEG(), "", "NoIPTCProfileAvailable"},
      {"GIF89a", profile, "JPEGEmbeddingFailed"},
      // A segment length below 2 cannot be walked.
      {Bytes("\xff\xd8\xff\xe1\x00\x01", 6), profile, "JPEGEmbeddingFailed"},
      // One APP13 segment holds at most 65535 bytes.
      {SmallJPEG(), Bytes(65520, 'p'), "JPEGEmbeddingFailed"},
  };
  for (const Case &c : cases)
  {
    MetaRoad reader("APP1JPEG");
    reader.info()->profile.info =
        reinterpret_cast<unsigned char *>(const_cast<char *>(c.profile.data()));
    reader.info()->profile.length = c.profile.size();
    // A refused read returns no image, so the reason has to come from the reader's own record.
    EXPECT_EQ(reader.Read(c.jpeg), nullptr);
    EXPECT_EQ(reader.reason(), c.reason);
  }
}

TEST(MetaHostile, TruncatedProfilesFormatWithoutReadingPastThem)
{
  const Bytes profile =
      Resource(2000, "abcdef") + Resource(1028, Record(2, 0, "") + Record(2, 5, "xyz"));
  for (const char *tag : {"8BIMTEXT", "IPTCTEXT", "IPTC"})
  {
    // The cuts run from 1 to 43 of the 44 bytes, so they fall inside headers, length fields, data
    // and the pad byte.
    for (std::size_t cut = 1; cut < profile.size(); cut++)
    {
      Carrier carrier;
      // An exact-size copy, so the sanitizer sees any read past it.
      carrier.image->iptc_profile.info = static_cast<unsigned char *>(AcquireMemory(cut));
      // SetProfile is not used because its spare byte would hide a read of one byte too many.
      std::memcpy(carrier.image->iptc_profile.info, profile.data(), cut);
      carrier.image->iptc_profile.length = cut;
      // Success and failure are both accepted for a cut profile, so the result is dropped; only a
      // crash or a sanitizer report fails the test.
      MetaRoad writer(tag);
      Bytes text;
      (void)writer.Write(carrier.image, &text);
    }
  }
  // Text that ends in the middle of a line or of an entity.
  const Bytes text = "8BIM#1028=\"IPTC\"\r\n2#5#Image Name=\"a&#7;&amp\"\r\n";
  for (std::size_t cut = 1; cut <= text.size(); cut++)
  {
    MetaRoad reader("8BIMTEXT");
    // An incomplete line must not fail the read: every prefix, down to a single character, still
    // has to give an image.
    EXPECT_NE(reader.Read(text.substr(0, cut)), nullptr) << cut;
  }
}
} // namespace
} // namespace meta_test
