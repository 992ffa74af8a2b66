// Embedded profiles of an image and the ICC-to-ICC pixel conversion through
// Little CMS 2, whose errors go to the event log instead of ending the program.
#include "quarle/profile.h"

#include <lcms2.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "quarle/attribute.h"
#include "quarle/cache.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/utility.h"

namespace
{
// Stores, replaces and removes the profiles an image holds, and converts its pixels when one
// colour profile takes the place of another. ProfileImage picks the slot from the name and calls a
// setter, which reserves metadata memory, secures the new bytes and only then gives up the old
// ones. The colour setter converts the pixels while the old profile is still attached, because
// that profile is the source of the conversion. A setter that fails leaves a buffer handed over by
// the caller alone, and ProfileImage frees it in one place. Little CMS errors go to the log, and a
// separate table turns IPTC dataset numbers into names.
struct Dataset
{
  int number;
  const char *name;
};

// IPTC dataset names, looked up by dataset number alone.
constexpr Dataset kDatasets[] = {{5, "Image Name"},
                                 {7, "Edit Status"},
                                 {10, "Priority"},
                                 {15, "Category"},
                                 {20, "Supplemental Category"},
                                 {22, "Fixture Identifier"},
                                 {25, "Keyword"},
                                 {30, "Release Date"},
                                 {35, "Release Time"},
                                 {40, "Special Instructions"},
                                 {45, "Reference Service"},
                                 {47, "Reference Date"},
                                 {50, "Reference Number"},
                                 {55, "Created Date"},
                                 {60, "Created Time"},
                                 {65, "Originating Program"},
                                 {70, "Program Version"},
                                 {75, "Object Cycle"},
                                 {80, "Byline"},
                                 {85, "Byline Title"},
                                 {90, "City"},
                                 {95, "Province State"},
                                 {100, "Country Code"},
                                 {101, "Country"},
                                 {103, "Original Transmission Reference"},
                                 {105, "Headline"},
                                 {110, "Credit"},
                                 {115, "Source"},
                                 {116, "Copyright String"},
                                 {120, "Caption"},
                                 {121, "Image Orientation"},
                                 {122, "Caption Writer"},
                                 {131, "Local Caption"},
                                 {200, "Custom Field 1"},
                                 {201, "Custom Field 2"},
                                 {202, "Custom Field 3"},
                                 {203, "Custom Field 4"},
                                 {204, "Custom Field 5"},
                                 {205, "Custom Field 6"},
                                 {206, "Custom Field 7"},
                                 {207, "Custom Field 8"},
                                 {208, "Custom Field 9"},
                                 {209, "Custom Field 10"},
                                 {210, "Custom Field 11"},
                                 {211, "Custom Field 12"},
                                 {212, "Custom Field 13"},
                                 {213, "Custom Field 14"},
                                 {214, "Custom Field 15"},
                                 {215, "Custom Field 16"},
                                 {216, "Custom Field 17"},
                                 {217, "Custom Field 18"},
                                 {218, "Custom Field 19"},
                                 {219, "Custom Field 20"}};
} // namespace

// Scans the table from the start and returns a string literal, which the caller must not free: 25
// gives "Keyword", while 26 is not listed and gives null.
const char *IPTCDatasetName(int dataset)
{
  for (const Dataset &entry : kDatasets)
    if (entry.number == dataset)
      return entry.name;
  return nullptr;
}

// The error number is accepted but dropped, so only the text reaches the log and the trace.
void LogColorManagementError(int, const char *format, ...)
{
  char message[MaxTextSize];
  va_list operands;
  va_start(operands, format);
  // The text is built once because both sinks need it; vsnprintf cuts it to MaxTextSize - 1
  // characters and terminates it. Passing the result on through "%s" keeps a percent sign in the
  // message from being read as a conversion.
  std::vsnprintf(message, sizeof(message), format, operands);
  va_end(operands);
  LogEvent(TransformEvent, "lcms/src/cmserr", "unknown", 81, "%s", message);
  TraceMessage("%s\n", message);
}

namespace
{
// Little CMS 2 hands its handler a finished text; the text is never used as a
// format.
void LittleCmsErrorHandler(cmsContext, cmsUInt32Number code, const char *text)
{
  // A null text becomes an empty string, since a null argument for "%s" is undefined behaviour.
  LogColorManagementError(static_cast<int>(code), "%s", text != nullptr ? text : "");
}

// The handler is process-wide in Little CMS; it is installed once, before the
// first profile is opened.
void InstallErrorHandler()
{
  static std::once_flag once;
  // Threads that arrive during the first call wait for it to finish, so none of them goes on to
  // open a profile before the handler is in place.
  std::call_once(once, [] { cmsSetLogErrorHandler(LittleCmsErrorHandler); });
}

// Both names mean the same slot, for storing and for removing: a profile stored as "icc" is also
// replaced or removed under "icm".
bool IsColorProfileName(const char *name)
{
  return LocaleCompare(name, "icc") == 0 || LocaleCompare(name, "icm") == 0;
}

bool IsIptcProfileName(const char *name)
{
  return LocaleCompare(name, "iptc") == 0 || LocaleCompare(name, "8bim") == 0;
}

// A non-zero length is the mark that info owns a buffer, so the two fields must be changed
// together. The name is left alone: a replaced generic profile keeps it, and RemoveProfiles frees
// it separately.
void ClearProfileData(ProfileInfo *profile)
{
  if (profile->length != 0)
    ReleaseMemory(&profile->info);
  profile->info = nullptr;
  profile->length = 0;
}

// The bytes to store: a copy when cloning, else the caller's buffer itself.
// Null when the copy cannot be made.
unsigned char *TakeProfileData(unsigned char *profile, std::size_t length, bool clone)
{
  // Without clone the result is the same pointer as the caller's, so a setter that fails later
  // must not free it; ProfileImage does that.
  if (!clone)
    return profile;
  auto *copy = static_cast<unsigned char *>(AcquireMemory(length));
  if (copy != nullptr)
    std::memcpy(copy, profile, length);
  return copy;
}

// Little CMS profile handles are void pointers, so a unique_ptr with this deleter can hold them
// and close them on every early return. A handle that is null is not passed to cmsCloseProfile.
struct ProfileCloser
{
  void operator()(void *profile) const { cmsCloseProfile(profile); }
};
using ProfileHandle = std::unique_ptr<void, ProfileCloser>;

struct TransformDeleter
{
  void operator()(void *transform) const { cmsDeleteTransform(transform); }
};
using TransformHandle = std::unique_ptr<void, TransformDeleter>;

// Any intent without a case of its own, including an undefined one, is treated as perceptual.
cmsUInt32Number LittleCmsIntent(RenderingIntent intent)
{
  switch (intent)
  {
  case SaturationIntent:
    return INTENT_SATURATION;
  case AbsoluteIntent:
    return INTENT_ABSOLUTE_COLORIMETRIC;
  case RelativeIntent:
    return INTENT_RELATIVE_COLORIMETRIC;
  default:
    return INTENT_PERCEPTUAL;
  }
}

// Converts every pixel from the image's colour profile to profile; false with
// the reason recorded when either profile cannot be opened or no transform can
// be built between them (the image is then untouched).
bool TransformImageColors(Image *image, const unsigned char *profile, std::size_t length)
{
  InstallErrorHandler();
  // Little CMS takes 32-bit sizes. Without this check the casts below would cut a length of 2^32 +
  // 10 down to 10 and open a fragment of the profile.
  if (image->color_profile.length > UINT32_MAX || length > UINT32_MAX)
    ThrowBinaryException(&image->exception, ResourceLimitError, "UnableToManageColor",
                         "UnableToOpenColorProfile");
  ProfileHandle source(cmsOpenProfileFromMem(
      image->color_profile.info, static_cast<cmsUInt32Number>(image->color_profile.length)));
  ProfileHandle target(cmsOpenProfileFromMem(profile, static_cast<cmsUInt32Number>(length)));
  // Both results are tested together; if just one profile opened, its handle closes it on the way
  // out.
  if (source == nullptr || target == nullptr)
    ThrowBinaryException(&image->exception, ResourceLimitError, "UnableToManageColor",
                         "UnableToOpenColorProfile");
  // The output layout follows the new profile, but the input layout follows the image's colorspace
  // and not its old profile. When a layout does not fit its profile, as with an RGB image that
  // carries a CMYK profile, Little CMS creates no transform and the call fails before any pixel is
  // touched.
  const bool cmyk_output = cmsGetColorSpace(target.get()) == cmsSigCmykData;
  const bool cmyk_input = image->colorspace == CMYKColorspace;
  TransformHandle transform(cmsCreateTransform(
      source.get(), cmyk_input ? TYPE_CMYK_16 : TYPE_RGBA_16, target.get(),
      cmyk_output ? TYPE_CMYK_16 : TYPE_RGBA_16, LittleCmsIntent(image->rendering_intent), 0));
  if (transform == nullptr)
    ThrowBinaryException(&image->exception, ResourceLimitError, "UnableToManageColor",
                         "UnableToCreateColorTransform");
  std::size_t samples;
  // RGBA and CMYK both take four samples per pixel, so one row size serves either direction; a
  // width whose product would overflow is refused.
  if (!CheckedMultiply(image->columns, 4, &samples))
    ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                         "UnableToManageColor");
  // One row of each is enough, and both buffers are reused for every row.
  std::vector<std::uint16_t> input(samples), output(samples);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    // A row that cannot be had leaves the image partly converted: a failure.
    PixelPacket *q = GetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
    if (q == nullptr)
      ThrowBinaryException(&image->exception, CacheError, "UnableToManageColor",
                           "UnableToGetPixelsFromCache");
    for (unsigned long x = 0; x < image->columns; x++)
    {
      std::uint16_t *p = &input[4 * x];
      // Multiplying by 257 spreads 8 bits over the full 16-bit range: 0 stays 0, 128 becomes 32896
      // and 255 becomes 65535. For a CMYK image the red, green, blue and opacity fields carry
      // cyan, magenta, yellow and black, in the order TYPE_CMYK_16 expects.
      p[0] = static_cast<std::uint16_t>(257U * q[x].red);
      p[1] = static_cast<std::uint16_t>(257U * q[x].green);
      p[2] = static_cast<std::uint16_t>(257U * q[x].blue);
      p[3] = static_cast<std::uint16_t>(257U * q[x].opacity);
    }
    // Little CMS leaves the extra channel of an RGBA output alone: it keeps the
    // opacity of an RGBA input; a CMYK input carries black there, so its RGB
    // output is opaque.
    if (!cmyk_output)
      for (unsigned long x = 0; x < image->columns; x++)
        output[4 * x + 3] = cmyk_input ? 0 : input[4 * x + 3];
    // The count is in pixels, not samples. With CMYK output all four samples are written here,
    // which is why the fourth was not filled in beforehand.
    cmsDoTransform(transform.get(), input.data(), output.data(),
                   static_cast<cmsUInt32Number>(image->columns));
    for (unsigned long x = 0; x < image->columns; x++)
    {
      const std::uint16_t *p = &output[4 * x];
      // Dividing by 257 undoes the widening exactly for values that came from 8 bits (51400 gives
      // 200); values in between are rounded down, so 51656 also gives 200.
      q[x].red = static_cast<Quantum>(p[0] / 257);
      q[x].green = static_cast<Quantum>(p[1] / 257);
      q[x].blue = static_cast<Quantum>(p[2] / 257);
      q[x].opacity = static_cast<Quantum>(p[3] / 257);
    }
    // Each row is written back before the next one is requested. A failure here stops the
    // conversion with the earlier rows already changed.
    if (!SyncImagePixels(image))
      ThrowBinaryException(&image->exception, CacheError, "UnableToManageColor",
                           "UnableToSyncPixelCache");
  }
  // Set only after the last row, because cmyk_input and the meaning of the fourth channel depend
  // on the old value until then.
  image->colorspace = cmyk_output ? CMYKColorspace : RGBColorspace;
  return true;
}

// The working memory of a profile about to be stored, taken before the
// store; Settle then makes the image's charge what it holds.
class ProfileCharge
{
public:
  ProfileCharge(Image *image, const char *name, std::size_t length)
      : image_(image), bytes_(GetProfileRecordBytes(name, length)),
        granted_(AcquireImageMetadata(image, bytes_))
  {
  }
  // A copy would give the same bytes back a second time in its destructor.
  ProfileCharge(const ProfileCharge &) = delete;
  ProfileCharge &operator=(const ProfileCharge &) = delete;
  ~ProfileCharge()
  {
    // Covers the setters' early returns: a reservation that was granted and not settled is given
    // back, and one that was refused has nothing to return.
    if (granted_)
      ReleaseImageMetadata(image_, bytes_);
  }
  bool granted() const { return granted_; }
  // Call this once the new data is attached to the image, since the charge is then worked out from
  // what the image holds; bytes of a replaced profile drop out that way. Clearing granted_ keeps
  // the destructor from releasing the reservation again.
  void Settle()
  {
    ReleaseImageMetadata(image_, bytes_);
    granted_ = false;
    (void)ChargeImageMetadata(image_);
  }

private:
  // Members are initialised in this order, and granted_ is computed from image_ and bytes_, so it
  // has to stay last.
  Image *image_;
  SignedSize bytes_;
  bool granted_;
};

// The first colour profile of an image is only attached, with no change to the pixels; a
// conversion needs an old profile to start from.
bool SetColorProfile(Image *image, unsigned char *profile, std::size_t length, bool clone)
{
  ProfileCharge charge(image, "icm", length);
  if (!charge.granted())
    ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                         "UnableToAddICMProfile");
  // The copy is made before any pixel changes, so that running out of memory
  // leaves the image and its old profile as they were.
  unsigned char *data = TakeProfileData(profile, length, clone);
  if (data == nullptr)
    ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                         "UnableToAddICMProfile");
  // This has to run before the old profile is cleared below, as TransformImageColors reads it from
  // the image.
  if (image->color_profile.length != 0 && !TransformImageColors(image, profile, length))
  {
    // Only a copy made here is freed; otherwise data is the caller's buffer, which ProfileImage
    // releases after the false result.
    if (clone)
      ReleaseMemory(&data);
    return false;
  }
  ClearProfileData(&image->color_profile);
  image->color_profile.info = data;
  image->color_profile.length = length;
  charge.Settle();
  return true;
}

// The new block replaces the old one whole, without merging datasets, and no pixel is involved.
bool SetIptcProfile(Image *image, unsigned char *profile, std::size_t length, bool clone)
{
  ProfileCharge charge(image, "8bim", length);
  if (!charge.granted())
    ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                         "UnableToAddIPTCProfile");
  unsigned char *data = TakeProfileData(profile, length, clone);
  if (data == nullptr)
    ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                         "UnableToAddIPTCProfile");
  ClearProfileData(&image->iptc_profile);
  image->iptc_profile.info = data;
  image->iptc_profile.length = length;
  charge.Settle();
  return true;
}

bool SetGenericProfile(Image *image, const char *name, unsigned char *profile, std::size_t length,
                       bool clone)
{
  ProfileCharge charge(image, name, length);
  if (!charge.granted())
    ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                         "UnableToAddGenericProfile");
  // The search stops at the first match. Since a new entry is appended only when none matches,
  // each name occurs once, case ignored.
  ProfileInfo *entry = nullptr;
  for (unsigned long i = 0; i < image->generic_profiles && entry == nullptr; i++)
    if (LocaleCompare(image->generic_profile[i].name, name) == 0)
      entry = &image->generic_profile[i];
  if (entry == nullptr)
  {
    // A new array one entry longer; the old one is kept whole until the copy
    // succeeded, so a failure loses no profile.
    std::size_t bytes = 0;
    ProfileInfo *grown = nullptr;
    char *copy = AllocateString(name);
    if (CheckedMultiply(image->generic_profiles + 1, sizeof(ProfileInfo), &bytes))
      grown = static_cast<ProfileInfo *>(AcquireMemory(bytes));
    // Both allocations are checked together, before the image is modified, so either failure can
    // drop the pair and leave the array as it was.
    if (grown == nullptr || copy == nullptr)
    {
      ReleaseMemory(&grown);
      ReleaseMemory(&copy);
      ThrowBinaryException(&image->exception, ResourceLimitWarning, "MemoryAllocationFailed",
                           nullptr);
    }
    // The copy is shallow: names and data pointers move to the new array, so only the old array
    // itself is freed afterwards, not what its entries point to. With no profiles yet there is no
    // source array to copy from.
    if (image->generic_profiles != 0)
      std::memcpy(static_cast<void *>(grown), image->generic_profile,
                  image->generic_profiles * sizeof(ProfileInfo));
    ReleaseMemory(&image->generic_profile);
    image->generic_profile = grown;
    // With two profiles stored, the new array has room for three, the entry is index 2 and the
    // count becomes 3. Its length starts at 0, so ClearProfileData below finds nothing to free.
    entry = &image->generic_profile[image->generic_profiles++];
    *entry = ProfileInfo{0, copy, nullptr};
  }
  unsigned char *data = TakeProfileData(profile, length, clone);
  if (data == nullptr)
    ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                         "UnableToAddGenericProfile");
  ClearProfileData(entry);
  entry->info = data;
  entry->length = length;
  charge.Settle();
  return true;
}

// Removing the colour profile leaves the pixels as they are, and a colour profile set later is
// then attached without conversion.
void RemoveProfiles(Image *image, const char *name)
{
  if (IsColorProfileName(name))
    ClearProfileData(&image->color_profile);
  if (IsIptcProfileName(name))
    ClearProfileData(&image->iptc_profile);
  // Kept entries slide down in place, in their order: removing A from A, B, A, C leaves B, C and a
  // count of 2. The array is not shrunk, and slots past the count are stale copies that must not
  // be read or freed.
  unsigned long kept = 0;
  for (unsigned long i = 0; i < image->generic_profiles; i++)
  {
    ProfileInfo &entry = image->generic_profile[i];
    if (LocaleCompare(entry.name, name) == 0)
    {
      ReleaseMemory(&entry.name);
      ClearProfileData(&entry);
      continue;
    }
    image->generic_profile[kept++] = entry;
  }
  image->generic_profiles = kept;
  if (kept == 0)
    ReleaseMemory(&image->generic_profile);
  (void)ChargeImageMetadata(image);
}
} // namespace

// The image owns a buffer handed over without clone from the moment of the call:
// when the profile cannot be stored the buffer is freed here.
bool ProfileImage(Image *image, const char *name, unsigned char *profile, std::size_t length,
                  bool clone)
{
  if (name == nullptr)
  {
    if (!clone && length != 0)
      ReleaseMemory(&profile);
    ThrowBinaryException(&image->exception, OptionError, "NoProfileNameWasGiven",
                         "UnableToAddOrRemoveProfile");
  }
  if (profile == nullptr || length == 0)
  {
    // Removing a name that the image does not hold also counts as success.
    RemoveProfiles(image, name);
    return true;
  }
  bool status;
  // Reserved names are caught before the generic case, so the generic list receives no entry
  // called "icc", "icm", "iptc" or "8bim".
  if (IsColorProfileName(name))
    status = SetColorProfile(image, profile, length, clone);
  else if (IsIptcProfileName(name))
    status = SetIptcProfile(image, profile, length, clone);
  else
    status = SetGenericProfile(image, name, profile, length, clone);
  if (!status && !clone)
    ReleaseMemory(&profile);
  return status;
}
