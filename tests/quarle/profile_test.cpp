// Embedded profiles: attach, replace and remove by name, and the pixel
// conversion between two ICC profiles (profiles built in memory by Little CMS).
#include <gtest/gtest.h>

#include <lcms2.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "tests/common/pixel_fixture.h"

namespace
{
// Takes over the profile handle: it is closed here, so callers must not use it afterwards.
// Failures are recorded with EXPECT rather than ASSERT, since ASSERT cannot be used in a function
// that returns a value.
std::vector<unsigned char> SaveProfile(cmsHPROFILE profile)
{
  // With no buffer, the first call only reports the size needed; the second call fills a vector of
  // exactly that size.
  cmsUInt32Number length = 0;
  EXPECT_TRUE(cmsSaveProfileToMem(profile, nullptr, &length));
  std::vector<unsigned char> bytes(length);
  EXPECT_TRUE(cmsSaveProfileToMem(profile, bytes.data(), &length));
  cmsCloseProfile(profile);
  return bytes;
}

std::vector<unsigned char> SrgbProfile()
{
  return SaveProfile(cmsCreate_sRGBProfile());
}

// A simple CMYK printer profile: CMY are the complements of sRGB, no black
// generation; both directions sampled into lookup tables.
int CmykToLab(const cmsUInt16Number in[], cmsUInt16Number out[], void *cargo)
{
  // Each channel is the ink's complement scaled by the complement of black. With cyan 13107 and
  // black 32768, red is 52428 * 32767 / 65535 = 26213. The largest product, 65535 * 65535, still
  // fits 32 unsigned bits, so the multiplication cannot wrap.
  cmsUInt16Number rgb[3];
  for (int i = 0; i < 3; i++)
    rgb[i] = static_cast<cmsUInt16Number>((65535U - in[i]) * (65535U - in[3]) / 65535U);
  // The cargo must be a transform from 16-bit RGB to 16-bit Lab, as the sampler passes it on
  // unchecked.
  cmsDoTransform(static_cast<cmsHTRANSFORM>(cargo), rgb, out, 1);
  // A nonzero result tells the sampler to go on; zero would abandon the rest of the table.
  return 1;
}

// The reverse of CmykToLab for colours without black: with in[3] at 0 that function's scaling
// drops out, and complementing twice gives the same RGB. The cargo here runs the other way, from
// Lab to RGB.
int LabToCmyk(const cmsUInt16Number in[], cmsUInt16Number out[], void *cargo)
{
  cmsUInt16Number rgb[3];
  cmsDoTransform(static_cast<cmsHTRANSFORM>(cargo), in, rgb, 1);
  for (int i = 0; i < 3; i++)
    out[i] = static_cast<cmsUInt16Number>(65535U - rgb[i]);
  out[3] = 0;
  return 1;
}

// Builds the profile from two sampled tables, each wrapped in a pipeline and written as a tag,
// then returns its bytes. Both samplers lean on sRGB transforms that have to stay alive until the
// tables are filled.
std::vector<unsigned char> CmykProfile()
{
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM to_rgb =
      cmsCreateTransform(lab, TYPE_Lab_16, srgb, TYPE_RGB_16, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsHTRANSFORM to_lab =
      cmsCreateTransform(srgb, TYPE_RGB_16, lab, TYPE_Lab_16, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  // The version goes in before the tags because Little CMS chooses the stored form of a table by
  // it. A version 4 profile also matches the Lab 4 encoding the samplers work in.
  cmsSetProfileVersion(profile, 4.3);
  cmsSetDeviceClass(profile, cmsSigOutputClass);
  cmsSetColorSpace(profile, cmsSigCmykData);
  cmsSetPCS(profile, cmsSigLabData);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsPipeline *forward = cmsPipelineAlloc(nullptr, 4, 3);
  // Nine grid points on each of four inks make 9^4 = 6561 nodes. The table starts without values,
  // and the sampler call below fills in every node.
  cmsStage *forward_table = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
  cmsStageSampleCLut16bit(forward_table, CmykToLab, to_lab, 0);
  // The stored form needs curves around the table: identity ones.
  cmsPipelineInsertStage(forward, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
  // Inserting a stage hands it to the pipeline, so the tables are not freed on their own;
  // cmsPipelineFree releases them with the curves.
  cmsPipelineInsertStage(forward, cmsAT_END, forward_table);
  cmsPipelineInsertStage(forward, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsWriteTag(profile, cmsSigAToB0Tag, forward);
  cmsPipeline *backward = cmsPipelineAlloc(nullptr, 3, 4);
  // Three inputs leave room for a finer grid: 33^3 = 35937 nodes, with four ink values each.
  cmsStage *backward_table = cmsStageAllocCLut16bit(nullptr, 33, 3, 4, nullptr);
  cmsStageSampleCLut16bit(backward_table, LabToCmyk, to_rgb, 0);
  cmsPipelineInsertStage(backward, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsPipelineInsertStage(backward, cmsAT_END, backward_table);
  cmsPipelineInsertStage(backward, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
  cmsWriteTag(profile, cmsSigBToA0Tag, backward);
  // cmsWriteTag stores its own copy of a pipeline, so both can be freed before the profile is
  // saved.
  cmsPipelineFree(forward);
  cmsPipelineFree(backward);
  cmsDeleteTransform(to_rgb);
  cmsDeleteTransform(to_lab);
  cmsCloseProfile(lab);
  cmsCloseProfile(srgb);
  return SaveProfile(profile);
}

// A well-formed profile with a single gray channel. It opens without trouble but does not suit
// colour pixels, which lets the failure test get past opening and fail at creating the transform.
std::vector<unsigned char> GrayProfile()
{
  cmsToneCurve *gamma = cmsBuildGamma(nullptr, 2.2);
  cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), gamma);
  cmsFreeToneCurve(gamma);
  return SaveProfile(profile);
}

// A generated image: colour ramps with a varying opacity.
ImagePtr MakeRamps(unsigned long columns, unsigned long rows)
{
  return fixture::MakeImage(columns, rows,
                            [&](unsigned long x, unsigned long y)
                            {
                              // The initialisers follow the packet's order of blue, green, red,
                              // opacity. Blue and green wrap at 256, red climbs with x and stays
                              // below 255, and opacity wraps at 64, so no pixel is more than 63
                              // towards transparent.
                              return PixelPacket{static_cast<Quantum>((x * 37 + y * 11) & 0xff),
                                                 static_cast<Quantum>((y * 23) & 0xff),
                                                 static_cast<Quantum>(x * 255 / columns),
                                                 static_cast<Quantum>((x + y) & 0x3f)};
                            });
}

// Copies the image row by row into one vector, so that pixel (x, y) is at y * columns + x and the
// copy outlives later changes to the image. A row that cannot be read fails the test and ends the
// copy early.
std::vector<PixelPacket> Pixels(Image *image)
{
  std::vector<PixelPacket> pixels;
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &image->exception);
    EXPECT_NE(p, nullptr);
    if (p == nullptr)
      break;
    pixels.insert(pixels.end(), p, p + image->columns);
  }
  return pixels;
}

// Passes true for cloning, so the image keeps its own copy and the vector may be a temporary. The
// cast is needed only because ProfileImage takes a non-const pointer.
bool Attach(Image *image, const char *name, const std::vector<unsigned char> &bytes)
{
  return ProfileImage(image, name, const_cast<unsigned char *>(bytes.data()), bytes.size(), true);
}

int Distance(int a, int b)
{
  return std::abs(a - b);
}

TEST(ColorProfile, FirstProfileLeavesPixelsAndSrgbToSrgbKeepsThemWithinOne)
{
  ImagePtr image = MakeRamps(61, 9);
  const std::vector<PixelPacket> before = Pixels(image.get());
  const std::vector<unsigned char> srgb = SrgbProfile();
  ASSERT_TRUE(Attach(image.get(), "ICC", srgb));
  // The length is asserted first because the comparison below reads srgb.size() bytes from the
  // image's copy.
  ASSERT_EQ(image->color_profile.length, srgb.size());
  EXPECT_EQ(0, std::memcmp(image->color_profile.info, srgb.data(), srgb.size()));
  EXPECT_EQ(0, std::memcmp(Pixels(image.get()).data(), before.data(),
                           before.size() * sizeof(PixelPacket)));
  // The image carries over from one intent to the next while before keeps the original samples, so
  // the tolerance of one covers the drift of all three passes together, not one for each pass.
  for (RenderingIntent intent : {PerceptualIntent, RelativeIntent, AbsoluteIntent})
  {
    image->rendering_intent = intent;
    ASSERT_TRUE(Attach(image.get(), "icm", srgb));
    EXPECT_EQ(image->colorspace, RGBColorspace);
    const std::vector<PixelPacket> after = Pixels(image.get());
    for (std::size_t i = 0; i < before.size(); i++)
    {
      ASSERT_LE(Distance(before[i].red, after[i].red), 1) << i;
      ASSERT_LE(Distance(before[i].green, after[i].green), 1) << i;
      ASSERT_LE(Distance(before[i].blue, after[i].blue), 1) << i;
      // Opacity is no colour channel and has to come through exactly, without the tolerance the
      // colours get.
      ASSERT_EQ(before[i].opacity, after[i].opacity) << i;
    }
  }
}

// Attaches sRGB as the source, then a CMYK profile, then sRGB again, checking the samples after
// each conversion. Both rows hold the same six colours, so equal columns must convert equally.
TEST(ColorProfile, CmykProfileConvertsToCmykSamplesAndBack)
{
  Image *image = AllocateImage(nullptr);
  ImagePtr owner(image);
  const PixelPacket colors[] = {
      {0, 0, 255, 0},     // red
      {0, 255, 0, 0},     // green
      {255, 0, 0, 0},     // blue
      {255, 255, 255, 0}, // white
      {40, 120, 200, 0},  // orange-ish
      {128, 128, 128, 0}, // gray
  };
  constexpr unsigned long count = sizeof(colors) / sizeof(colors[0]);
  image->columns = count;
  image->rows = 2;
  for (long y = 0; y < 2; y++)
  {
    PixelPacket *q = SetImagePixels(image, 0, y, count, 1);
    ASSERT_NE(q, nullptr);
    std::memcpy(static_cast<void *>(q), colors, sizeof(colors));
    ASSERT_TRUE(SyncImagePixels(image));
  }
  const std::vector<unsigned char> srgb = SrgbProfile(), cmyk_profile = CmykProfile();
  // The first profile only says what the pixels mean; the second has a source to convert from and
  // changes them.
  ASSERT_TRUE(Attach(image, "icc", srgb));
  ASSERT_TRUE(Attach(image, "icc", cmyk_profile));
  EXPECT_EQ(image->colorspace, CMYKColorspace);
  // Little CMS itself, pixel by pixel, is the reference.
  cmsHPROFILE from = cmsOpenProfileFromMem(srgb.data(), static_cast<cmsUInt32Number>(srgb.size()));
  cmsHPROFILE to =
      cmsOpenProfileFromMem(cmyk_profile.data(), static_cast<cmsUInt32Number>(cmyk_profile.size()));
  cmsHTRANSFORM reference =
      cmsCreateTransform(from, TYPE_RGBA_16, to, TYPE_CMYK_16, INTENT_PERCEPTUAL, 0);
  ASSERT_NE(reference, nullptr);
  const std::vector<PixelPacket> cmyk = Pixels(image);
  for (unsigned long i = 0; i < count; i++)
  {
    SCOPED_TRACE(i);
    // Multiplying by 257 spreads 8 bits over 16 exactly: 255 becomes 65535 and 128 becomes 32896.
    // The fourth value fills the extra channel of TYPE_RGBA_16, which plays no part in the colour.
    const cmsUInt16Number in[4] = {static_cast<cmsUInt16Number>(257 * colors[i].red),
                                   static_cast<cmsUInt16Number>(257 * colors[i].green),
                                   static_cast<cmsUInt16Number>(257 * colors[i].blue), 0};
    cmsUInt16Number out[4];
    cmsDoTransform(reference, in, out, 1);
    // Cyan in the red sample, magenta in green, yellow in blue, black in opacity.
    EXPECT_EQ(cmyk[i].red, out[0] / 257);
    // Dividing by 257 truncates, so 65535 gives 255 but 32895 gives 127. The image's samples must
    // match this exactly, with no tolerance.
    EXPECT_EQ(cmyk[i].green, out[1] / 257);
    EXPECT_EQ(cmyk[i].blue, out[2] / 257);
    EXPECT_EQ(cmyk[i].opacity, out[3] / 257);
    EXPECT_EQ(0, std::memcmp(&cmyk[i], &cmyk[i + count], sizeof(PixelPacket)));
    // And the samples are roughly the complements of the colour.
    EXPECT_LE(Distance(cmyk[i].red, 255 - colors[i].red), 32);
    EXPECT_LE(Distance(cmyk[i].green, 255 - colors[i].green), 32);
    EXPECT_LE(Distance(cmyk[i].blue, 255 - colors[i].blue), 32);
  }
  cmsDeleteTransform(reference);
  cmsCloseProfile(from);
  cmsCloseProfile(to);
  // Back to sRGB: near the original colours, and opaque.
  ASSERT_TRUE(Attach(image, "icc", srgb));
  EXPECT_EQ(image->colorspace, RGBColorspace);
  const std::vector<PixelPacket> rgb = Pixels(image);
  // Covers both rows; index 7, for example, is the second row's green, colors[1].
  for (unsigned long i = 0; i < 2 * count; i++)
  {
    SCOPED_TRACE(i);
    const PixelPacket &c = colors[i % count];
    EXPECT_LE(Distance(rgb[i].red, c.red), 32);
    EXPECT_LE(Distance(rgb[i].green, c.green), 32);
    EXPECT_LE(Distance(rgb[i].blue, c.blue), 32);
    // In the CMYK image this sample held black, so it must be reset on the way back or the black
    // ink would be read as transparency.
    EXPECT_EQ(rgb[i].opacity, FullyOpaque);
  }
}

// Each case fails at a different step of the conversion, told apart by the exception's
// description, while the reason stays the same.
TEST(ColorProfile, FailuresLeaveImageAndOldProfile)
{
  const std::vector<unsigned char> srgb = SrgbProfile();
  struct Case
  {
    std::vector<unsigned char> profile;
    const char *description;
  } cases[] = {
      {std::vector<unsigned char>(200, 0x5a), "UnableToOpenColorProfile"},
      {GrayProfile(), "UnableToCreateColorTransform"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.description);
    // A fresh image per case keeps one case's exception from being taken for the next one's.
    ImagePtr image = MakeRamps(7, 3);
    const std::vector<PixelPacket> before = Pixels(image.get());
    ASSERT_TRUE(Attach(image.get(), "ICM", srgb));
    EXPECT_FALSE(Attach(image.get(), "ICM", c.profile));
    EXPECT_EQ(image->exception.severity, ResourceLimitError);
    EXPECT_STREQ(image->exception.reason, "UnableToManageColor");
    EXPECT_STREQ(image->exception.description, c.description);
    ASSERT_EQ(image->color_profile.length, srgb.size());
    EXPECT_EQ(0, std::memcmp(image->color_profile.info, srgb.data(), srgb.size()));
    EXPECT_EQ(0, std::memcmp(Pixels(image.get()).data(), before.data(),
                             before.size() * sizeof(PixelPacket)));
    // A buffer handed over without cloning is the image's even on failure.
    auto *owned = static_cast<unsigned char *>(AcquireMemory(c.profile.size()));
    std::memcpy(owned, c.profile.data(), c.profile.size());
    EXPECT_FALSE(ProfileImage(image.get(), "icc", owned, c.profile.size(), false));
  }
}

// Pixels that cannot be had fail the conversion: the call answers false, says
// why and keeps the old profile.
TEST(ColorProfile, UnreadablePixelsFailTheTransform)
{
  const std::vector<unsigned char> srgb = SrgbProfile();
  ImagePtr image(AllocateImage(nullptr));
  image->columns = 7;
  image->rows = 3;
  ASSERT_TRUE(Attach(image.get(), "ICM", srgb)); // the first profile converts nothing
  // The limits are shared by the whole process, so they are saved here and put back before
  // anything is checked.
  const unsigned long memory = GetQuarleResourceLimit(MemoryResource);
  const unsigned long disk = GetQuarleResourceLimit(DiskResource);
  SetQuarleResourceLimit(MemoryResource, 0);
  SetQuarleResourceLimit(DiskResource, 0);
  // The result is kept for later instead of asserted on the spot: an ASSERT that returned here
  // would leave both limits at zero for the tests that follow.
  const bool attached = Attach(image.get(), "ICM", CmykProfile());
  SetQuarleResourceLimit(MemoryResource, memory);
  SetQuarleResourceLimit(DiskResource, disk);
  EXPECT_FALSE(attached);
  EXPECT_STREQ(image->exception.reason, "UnableToManageColor");
  EXPECT_EQ(image->colorspace, RGBColorspace);
  ASSERT_EQ(image->color_profile.length, srgb.size());
  EXPECT_EQ(0, std::memcmp(image->color_profile.info, srgb.data(), srgb.size()));
}

// The steps build on one another: the generic list and the IPTC slot filled early on are what the
// later removals and the clone work with.
TEST(Profiles, AttachReplaceAndRemoveByName)
{
  ImagePtr image = MakeRamps(2, 2);
  // The two differ in length as well as content, so a length of 3 or 4 already shows which one is
  // held.
  const std::vector<unsigned char> one{1, 2, 3}, two{4, 5, 6, 7};
  EXPECT_FALSE(ProfileImage(image.get(), nullptr, nullptr, 0, true));
  EXPECT_EQ(image->exception.severity, OptionError);
  EXPECT_STREQ(image->exception.reason, "NoProfileNameWasGiven");

  // Upper-case IPTC and 8BIM reach the IPTC slot.
  ASSERT_TRUE(Attach(image.get(), "IPTC", one));
  ASSERT_EQ(image->iptc_profile.length, 3u);
  ASSERT_TRUE(Attach(image.get(), "8bim", two));
  ASSERT_EQ(image->iptc_profile.length, 4u);
  EXPECT_EQ(image->iptc_profile.info[3], 7);
  EXPECT_EQ(image->generic_profiles, 0u);

  // Generic profiles: one entry per name, case ignored, insertion order kept;
  // a second "exif" replaces the bytes of the first.
  ASSERT_TRUE(Attach(image.get(), "exif", one));
  ASSERT_TRUE(Attach(image.get(), "xmp", one));
  // The name is matched whole: despite its first three letters this goes to the generic list, not
  // to the colour profile.
  ASSERT_TRUE(Attach(image.get(), "icm-extra", one));
  ASSERT_TRUE(Attach(image.get(), "EXIF", two));
  // Three names, not four, and the first entry keeps its original spelling and place although
  // "EXIF" supplied the new bytes.
  ASSERT_EQ(image->generic_profiles, 3u);
  EXPECT_STREQ(image->generic_profile[0].name, "exif");
  ASSERT_EQ(image->generic_profile[0].length, 4u);
  EXPECT_EQ(0, std::memcmp(image->generic_profile[0].info, two.data(), 4));
  EXPECT_STREQ(image->generic_profile[1].name, "xmp");

  // Handing over a buffer without cloning.
  auto *owned = static_cast<unsigned char *>(AcquireMemory(5));
  std::memset(owned, 9, 5);
  // Five bytes of 9 are no real profile, yet they are accepted: the image has no colour profile so
  // far, so there is nothing to convert and they are not opened.
  ASSERT_TRUE(ProfileImage(image.get(), "icm", owned, 5, false));
  // The same pointer, not equal bytes, shows that the buffer was adopted and not copied.
  EXPECT_EQ(image->color_profile.info, owned);

  // A generic profile that happens to be named "icm" goes with the colour
  // profile when "ICM" is removed; a missing name is no error.
  image->generic_profile[2].name[3] = '\0'; // "icm-extra" becomes "icm"
  ASSERT_TRUE(ProfileImage(image.get(), "ICM", nullptr, 0, true));
  EXPECT_EQ(image->color_profile.length, 0u);
  EXPECT_EQ(image->color_profile.info, nullptr);
  ASSERT_EQ(image->generic_profiles, 2u);
  EXPECT_STREQ(image->generic_profile[1].name, "xmp");
  EXPECT_TRUE(ProfileImage(image.get(), "absent", nullptr, 0, true));
  // A null buffer alone means removal, even with a length of 3. The entry at index 0 goes and
  // "xmp" moves down into its place.
  ASSERT_TRUE(ProfileImage(image.get(), "Exif", nullptr, 3, true));
  ASSERT_EQ(image->generic_profiles, 1u);
  EXPECT_STREQ(image->generic_profile[0].name, "xmp");
  ASSERT_TRUE(ProfileImage(image.get(), "iptc", nullptr, 0, true));
  EXPECT_EQ(image->iptc_profile.length, 0u);

  // Profiles travel with a clone.
  ImagePtr clone(CloneImage(image.get(), 0, 0, true, &image->exception));
  ASSERT_EQ(clone->generic_profiles, 1u);
  EXPECT_STREQ(clone->generic_profile[0].name, "xmp");
}
} // namespace

// The IPTC dataset names the text forms and the description share: looked up
// by dataset number alone, the last custom field the end of the table.
TEST(Profiles, IPTCDatasetNames)
{
  // The cases sit on both sides of the table's end: 219 is the twentieth custom field counting
  // from 200, and 220 has no name. 0 and 255 are the extremes of a one-byte dataset number.
  const struct
  {
    int dataset;
    const char *name; // null: no name
  } cases[] = {{5, "Image Name"},        {25, "Keyword"},
               {120, "Caption"},         {121, "Image Orientation"},
               {131, "Local Caption"},   {200, "Custom Field 1"},
               {219, "Custom Field 20"}, {0, nullptr},
               {220, nullptr},           {255, nullptr}};
  for (const auto &c : cases)
  {
    const char *name = IPTCDatasetName(c.dataset);
    if (c.name == nullptr)
      EXPECT_EQ(name, nullptr) << c.dataset;
    else
      EXPECT_STREQ(name, c.name) << c.dataset;
  }
}
