// Image description: the verbose report of a frame, with its fixed labels,
// order and number formats; the one-line summary is in describe_line.cpp.
#include "quarle/describe.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/describe_line.h"
#include "quarle/read_write.h"
#include "quarle/format.h"
#include "quarle/image_utility.h"
#include "quarle/list.h"
#include "quarle/memory.h"
#include "quarle/path.h"
#include "quarle/profile.h"
#include "quarle/resource.h"
#include "quarle/signature.h"
#include "quarle/token.h"
#include "quarle/utility.h"

namespace
{
// The name the description prints for an IPTC dataset: the shared table's,
// except that the description calls dataset 121 "Local Caption" and leaves
// 131 unnamed, as its reports always have; "unknown" without a name.
const char *IptcDatasetName(unsigned int dataset)
{
  // The two special numbers are settled here, before the shared table's answer is used, so a
  // change to that table cannot alter what these reports print for them.
  if (dataset == 121)
    return "Local Caption";
  const char *name = dataset == 131 ? nullptr : IPTCDatasetName(static_cast<int>(dataset));
  return name != nullptr ? name : "unknown";
}

// The IPTC datasets of a profile, each value split into lines. A length that
// runs past the profile is cut to what the profile holds.
void DescribeIptc(std::FILE *file, const unsigned char *data, std::size_t length)
{
  // The walk moves from dataset to dataset, and i stays the offset of the byte being examined.
  // Each turn advances i by at least one, so the loop ends even on damaged data.
  std::size_t i = 0;
  while (i < length)
  {
    // A dataset starts with the byte 0x1c. Anything else is stepped over one byte at a time, so
    // the walk picks up again after padding or damage.
    if (data[i] != 0x1c)
    {
      i++;
      continue;
    }
    // The header takes five bytes: marker, record number, dataset number and a two-byte length.
    // With fewer left, the reads below would pass the end, and the subtraction for take would
    // wrap. The record number at i + 1 is not looked at.
    if (length - i < 5)
      break;
    const unsigned int dataset = data[i + 2];
    // The length is stored high byte first: 0x01 then 0x2c gives 256 + 44 = 300.
    const std::size_t size = (static_cast<std::size_t>(data[i + 3]) << 8) | data[i + 4];
    // With length 20, i 10 and a stated size of 300, take is 20 - 10 - 5 = 5, which ends exactly
    // at the profile's last byte.
    const std::size_t take = std::min(size, length - i - 5);
    std::fprintf(file, "    %.1024s:\n", IptcDatasetName(dataset));
    // The profile need not hold a terminating zero, so the search for one is bounded by take. A
    // zero inside the value ends the printed text early.
    const std::string value(reinterpret_cast<const char *>(data + i + 5),
                            strnlen(reinterpret_cast<const char *>(data + i + 5), take));
    // A null list leaves just the heading printed above. Otherwise each line is released once
    // printed, and the array that held them after the loop.
    char **lines = StringToList(value.c_str());
    if (lines != nullptr)
    {
      for (char **line = lines; *line != nullptr; line++)
      {
        std::fprintf(file, "  %s\n", *line);
        ReleaseMemory(line);
      }
      ReleaseMemory(&lines);
    }
    // The step uses take rather than the printed length, so bytes behind a zero inside the value
    // are not scanned again as if they were a new dataset.
    i += 5 + take;
  }
}

// The words are part of the fixed report text. A type without a case of its own is reported as
// "undefined" by the default branch.
const char *TypeWord(ImageType type)
{
  switch (type)
  {
  case BilevelType:
    return "bilevel";
  case GrayscaleType:
    return "grayscale";
  case GrayscaleMatteType:
    return "grayscale with transparency";
  case PaletteType:
    return "palette";
  case PaletteMatteType:
    return "palette with transparency";
  case TrueColorType:
    return "true color";
  case TrueColorMatteType:
    return "true color with transparency";
  case ColorSeparationType:
    return "color separated";
  case ColorSeparationMatteType:
    return "color separated with transparency";
  default:
    return "undefined";
  }
}

// The first transparent pixel, row by row; false when there is none.
bool FindTransparentPixel(const Image *image, PixelPacket *pixel, ExceptionInfo *exception)
{
  // Rows are fetched one at a time and the scan stops at the first match. A row that cannot be
  // read ends the scan with false, the same answer as for an image with no transparent pixel. The
  // match is copied out, so the caller holds no pointer into the fetched row.
  for (long y = 0; y < static_cast<long>(image->rows); y++)
  {
    const PixelPacket *p = AcquireImagePixels(image, 0, y, image->columns, 1, exception);
    if (p == nullptr)
      return false;
    for (unsigned long x = 0; x < image->columns; x++)
      if (p[x].opacity == FullyTransparent)
      {
        *pixel = p[x];
        return true;
      }
  }
  return false;
}

// True when a name from a visual directory can only mean a plain local file:
// an existing regular file, with no command, list, format prefix, frame range
// or home folder syntax that the read dispatch would act on.
bool IsPlainLocalFile(const std::string &name)
{
  // These characters matter just in first place: "-a.png" is refused here, while "a-b.png" passes
  // on to the next test.
  if (name.empty() || name[0] == '|' || name[0] == '@' || name[0] == '-' || name[0] == '~')
    return false;
  // These characters are refused anywhere in the name, not just where the syntax would put them. A
  // file really called "a:b.png" is therefore listed but not read.
  if (name.find_first_of(":[]%") != std::string::npos)
    return false;
  // The file system is asked last, after the name's syntax has been ruled harmless to the read
  // dispatch.
  return IsAccessible(name.c_str());
}

// True when the content of the file named in image_info is detected as a
// format with a decoder of its own: any other would go to a delegate.
bool HasOwnDecoder(const ImageInfo *image_info)
{
  // Detection works on a clone, because SetImageInfo writes what it finds into the structure it is
  // given. The caller's image_info keeps its own format and file name for the later read.
  ImageInfo *probe = CloneImageInfo(image_info);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  bool decodable = false;
  if (SetImageInfo(probe, false, &exception))
  {
    // The lookup uses the format that detection left in probe. A format that is registered but has
    // no decoder function counts as not decodable.
    const QuarleInfo *quarle_info = GetQuarleInfo(probe->format, &exception);
    decodable = quarle_info != nullptr && quarle_info->decoder != nullptr;
  }
  // Detection can leave the probe pointing at a temporary file. It is removed whether or not
  // detection succeeded, and before the probe that holds its name is destroyed.
  if (probe->temporary)
    RelinquishTemporaryFile(probe->filename);
  DestroyExceptionInfo(&exception);
  DestroyImageInfo(probe);
  return decodable;
}

// The entries of a visual directory held in an image. Each name comes from the
// file, so it is read only as a plain local file whose content one of the
// library's own decoders reads; other names are listed.
void DescribeDirectory(const char *directory, std::FILE *file)
{
  std::fprintf(file, "  Directory:\n");
  // One ImageInfo serves the whole listing. Its file name is set or cleared for each entry, so a
  // name from an earlier entry cannot be read again.
  ImageInfo *image_info = CloneImageInfo(nullptr);
  CloneString(&image_info->size, "64x64");
  // The loop header has no step: p is moved past the name and its newline at the top of the body,
  // so that each continue below already stands at the next entry.
  for (const char *p = directory; *p != '\0';)
  {
    // Names are separated by newlines. The last one may lack its newline, and then runs to the end
    // of the text.
    const char *end = std::strchr(p, '\n');
    const std::string name(p, end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p));
    p += name.size();
    if (*p == '\n')
      p++;
    if (name.empty())
      continue;
    std::fprintf(file, "    %.1024s", name.c_str());
    Image *tile = nullptr;
    // The strict comparison leaves room for the terminating zero in the copy. An empty file name
    // afterwards means that this entry is listed but not read.
    if (IsPlainLocalFile(name) && name.size() < MaxTextSize)
      std::strcpy(image_info->filename, name.c_str());
    else
      image_info->filename[0] = '\0';
    if (image_info->filename[0] != '\0' && HasOwnDecoder(image_info))
    {
      ExceptionInfo exception;
      InitializeExceptionInfo(&exception);
      // The warning handler is taken out just for the read and then put back, so the rest of the
      // program keeps its own. The read's exception is dropped, and a tile that fails shows in the
      // listing as a bare name.
      const WarningHandler handler = SetWarningHandler(nullptr);
      tile = ReadImage(image_info, &exception);
      SetWarningHandler(handler);
      DestroyExceptionInfo(&exception);
    }
    // The name was printed without a line end, so the line is closed here before going on. Entries
    // that were not read and entries whose read failed both come this way.
    if (tile == nullptr)
    {
      std::fprintf(file, "\n");
      continue;
    }
    std::fprintf(file, " %lux%lu %.1024s\n", tile->read_columns, tile->read_rows, tile->format);
    // Without a signature the listing goes on without that line; the reason
    // stays in the tile's exception.
    (void)SignatureImage(tile);
    for (const ImageAttribute *attribute = GetImageAttribute(tile, nullptr); attribute != nullptr;
         attribute = attribute->next)
    {
      // Attributes whose key starts with "[" are left out, as they are in the main report.
      if (attribute->key[0] == '[')
        continue;
      std::fprintf(file, "  %.1024s:\n", attribute->key);
      std::fprintf(file, "%s\n", attribute->value);
    }
    // A read may return several frames. The first alone is described, but the whole list has to be
    // released.
    DestroyImageList(tile);
  }
  DestroyImageInfo(image_info);
}

// Prints the labelled lines in a fixed order, leaving out many whose value is unset. It changes
// the frame as it goes: the signature is computed first, so that it can appear among the
// attributes near the end, and total_colors is refreshed for the colour lines. The times are
// passed in because DescribeImage reads them before this work starts.
void DescribeReport(Image *image, std::FILE *file, double user, double elapsed)
{
  ExceptionInfo *exception = &image->exception;
  // Without a signature the report goes on without that line; the reason is
  // in the image's exception.
  (void)SignatureImage(image);
  // Passing a null file asks for the count alone. The colour lines and the choice to list single
  // colours further down depend on this fresh value.
  image->total_colors = GetNumberColors(image, nullptr, exception);
  std::fprintf(file, "Image: %.1024s\n", image->filename);
  const QuarleInfo *info = GetQuarleInfo(image->format, exception);
  if (info != nullptr && info->description != nullptr && *info->description != '\0')
    std::fprintf(file, "  Format: %.1024s (%.1024s)\n", image->format, info->description);
  else
    std::fprintf(file, "  Format: %.1024s\n", image->format);
  std::fprintf(file, "  Geometry: %lux%lu\n", image->columns, image->rows);
  std::fprintf(file, image->storage_class == DirectClass ? "  Class: DirectClass\n"
                                                         : "  Class: PseudoClass\n");
  // Shown when a size was recorded at reading and the frame has since changed: read at 640x480 and
  // now 320x240, it prints 640x480 here.
  if ((image->read_columns != 0 || image->read_rows != 0) &&
      (image->read_columns != image->columns || image->read_rows != image->rows))
    std::fprintf(file, "  Base geometry: %lux%lu\n", image->read_columns, image->read_rows);
  std::fprintf(file, "  Type: %s\n", TypeWord(GetImageType(image, exception)));
  std::fprintf(file, "  Depth: %lu bits-per-pixel component\n", GetImageDepth(image));
  char tuple[MaxTextSize], name[MaxTextSize];
  PixelPacket transparent;
  // The cheap tests come first because the search may fetch every row. Matte alone does not start
  // it for a GIF, but a changed (tainted) frame is searched whatever its format.
  // FindTransparentPixel fills transparent when it returns true, so the variable is not used
  // otherwise.
  if (((image->matte && std::strcmp(image->format, "GIF") != 0) || image->taint) &&
      FindTransparentPixel(image, &transparent, exception))
  {
    GetColorTuple(&transparent, image->depth, image->matte, false, tuple);
    std::fprintf(file, "  Opacity: %.1024s\t", tuple);
    GetColorTuple(&transparent, image->depth, image->matte, true, tuple);
    std::fprintf(file, "  %.1024s\n", tuple);
  }
  // A colormapped frame with more counted colours than map entries shows both, as in 300=>256.
  // Otherwise the size of the map is printed, even when fewer colours are in use.
  if (image->storage_class == DirectClass)
    std::fprintf(file, "  Colors: %lu\n", image->total_colors);
  else if (image->total_colors > image->colors)
    std::fprintf(file, "  Colors: %lu=>%lu\n", image->total_colors,
                 static_cast<unsigned long>(image->colors));
  else
    std::fprintf(file, "  Colors: %lu\n", static_cast<unsigned long>(image->colors));
  // Map entries are listed by index, including unused or repeated ones. The tuple buffer is shared
  // with the opacity lines above and is overwritten for each entry.
  if (image->storage_class == PseudoClass && image->colormap != nullptr)
    for (unsigned long i = 0; i < image->colors; i++)
    {
      const PixelPacket &entry = image->colormap[i];
      GetColorTuple(&entry, image->depth, image->matte, false, tuple);
      std::fprintf(file, "    %lu: %.1024s", i, tuple);
      std::fprintf(file, "\t");
      QueryColorname(image, &entry, SVGCompliance, name, exception);
      std::fprintf(file, "  %.1024s", name);
      std::fprintf(file, "\n");
    }
  else if (image->storage_class == DirectClass && image->total_colors < 1024)
    GetNumberColors(image, file, exception);
  // The error values are printed when they are not zero. This one is cut to a whole number, so 2.7
  // appears as 2.
  if (image->error.mean_error_per_pixel != 0.0)
    std::fprintf(file, "  Mean Exception Per Pixel: %ld\n",
                 static_cast<long>(image->error.mean_error_per_pixel));
  if (image->error.normalized_mean_error != 0.0)
    std::fprintf(file, "  Normalized Mean Exception: %g\n", image->error.normalized_mean_error);
  if (image->error.normalized_maximum_error != 0.0)
    std::fprintf(file, "  Normalized Maximum Exception: %g\n",
                 image->error.normalized_maximum_error);
  // The table is indexed by the enum value, so its order has to follow the enum. The range test
  // below keeps the null first entry and unknown values from reaching the %s. The interlace and
  // compression tables work the same way.
  static const char *const kIntents[] = {nullptr, "saturation", "perceptual", "absolute",
                                         "relative"};
  if (image->rendering_intent >= SaturationIntent && image->rendering_intent <= RelativeIntent)
    std::fprintf(file, "  Rendering-Intent: %s\n", kIntents[image->rendering_intent]);
  if (image->gamma != 0.0)
    std::fprintf(file, "  Gamma: %g\n", image->gamma);
  // The x values alone decide whether the block appears. Once one of them is set, all four points
  // are printed, including those still at zero.
  const ChromaticityInfo &c = image->chromaticity;
  if (c.red_primary.x != 0.0 || c.green_primary.x != 0.0 || c.blue_primary.x != 0.0 ||
      c.white_point.x != 0.0)
  {
    std::fprintf(file, "  Chromaticity:\n");
    std::fprintf(file, "    red primary: (%g,%g)\n", c.red_primary.x, c.red_primary.y);
    std::fprintf(file, "    green primary: (%g,%g)\n", c.green_primary.x, c.green_primary.y);
    std::fprintf(file, "    blue primary: (%g,%g)\n", c.blue_primary.x, c.blue_primary.y);
    std::fprintf(file, "    white point: (%g,%g)\n", c.white_point.x, c.white_point.y);
  }
  if (image->color_profile.length != 0)
    std::fprintf(file, "  Profile-color: %lu bytes\n",
                 static_cast<unsigned long>(image->color_profile.length));
  // The length line depends on the length alone; the datasets are walked when the data pointer is
  // set as well.
  if (image->iptc_profile.length != 0)
  {
    std::fprintf(file, "  Profile-iptc: %lu bytes\n",
                 static_cast<unsigned long>(image->iptc_profile.length));
    if (image->iptc_profile.info != nullptr)
      DescribeIptc(file, image->iptc_profile.info, image->iptc_profile.length);
  }
  // The null test sits in the loop condition, so a count without an array prints nothing. Profiles
  // of length zero are skipped.
  for (unsigned long i = 0; image->generic_profile != nullptr && i < image->generic_profiles; i++)
  {
    const ProfileInfo &profile = image->generic_profile[i];
    if (profile.length == 0)
      continue;
    std::fprintf(file, "  Profile-%.1024s: %lu bytes\n",
                 profile.name != nullptr ? profile.name : "generic",
                 static_cast<unsigned long>(profile.length));
  }
  // A zero width or height makes the product zero and drops the line. The %+ld conversions print
  // the sign even for positive offsets, as in 64x64+0+0.
  if (image->tile_info.width * image->tile_info.height != 0)
    std::fprintf(file, "  Tile geometry: %lux%lu%+ld%+ld\n", image->tile_info.width,
                 image->tile_info.height, image->tile_info.x, image->tile_info.y);
  // Both resolutions must be set. The unit is added to the same line, and an unknown unit still
  // gets its line end.
  if (image->x_resolution != 0.0 && image->y_resolution != 0.0)
  {
    std::fprintf(file, "  Resolution: %gx%g", image->x_resolution, image->y_resolution);
    if (image->units == UndefinedResolution)
      std::fprintf(file, " pixels\n");
    else if (image->units == PixelsPerInchResolution)
      std::fprintf(file, " pixels/inch\n");
    else if (image->units == PixelsPerCentimeterResolution)
      std::fprintf(file, " pixels/centimeter\n");
    else
      std::fprintf(file, "\n");
  }
  char size[MaxTextSize];
  FormatSize(GetBlobSize(image), size);
  std::fprintf(file, "  Filesize: %.1024s\n", size);
  static const char *const kInterlaces[] = {nullptr, "None", "Line", "Plane", "Partition"};
  if (image->interlace >= NoInterlace && image->interlace <= PartitionInterlace)
    std::fprintf(file, "  Interlace: %s\n", kInterlaces[image->interlace]);
  QueryColorname(image, &image->background_color, SVGCompliance, name, exception);
  std::fprintf(file, "  Background Color: %.1024s\n", name);
  QueryColorname(image, &image->border_color, SVGCompliance, name, exception);
  std::fprintf(file, "  Border Color: %.1024s\n", name);
  QueryColorname(image, &image->matte_color, SVGCompliance, name, exception);
  std::fprintf(file, "  Matte Color: %.1024s\n", name);
  if (image->page.width != 0 && image->page.height != 0)
    std::fprintf(file, "  Page geometry: %lux%lu%+ld%+ld\n", image->page.width, image->page.height,
                 image->page.x, image->page.y);
  // Here the first entry is a real word, so an undefined disposal is printed rather than left out.
  // The label and line end appear even for a value outside the table.
  static const char *const kDisposes[] = {"Undefined", "None", "Background", "Previous"};
  std::fprintf(file, "  Dispose: ");
  if (image->dispose >= UndefinedDispose && image->dispose <= PreviousDispose)
    std::fprintf(file, "%s", kDisposes[image->dispose]);
  std::fprintf(file, "\n");
  if (image->delay != 0)
    std::fprintf(file, "  Delay: %lu\n", image->delay);
  // One iteration counts as the ordinary case and is not mentioned; zero is printed.
  if (image->iterations != 1)
    std::fprintf(file, "  Iterations: %lu\n", image->iterations);
  // In a list the stored scene number is printed beside the list's length. It is not worked out
  // from the frame's position. A lone frame shows its scene when that is not zero.
  const unsigned long frames = GetImageListLength(image);
  if (frames > 1)
    std::fprintf(file, "  Scene: %lu of %lu\n", image->scene, frames);
  else if (image->scene != 0)
    std::fprintf(file, "  Scene: %lu\n", image->scene);
  static const char *const kCompressions[] = {nullptr,
                                              "None",
                                              "BZip",
                                              "Fax",
                                              "Group 4",
                                              "JPEG",
                                              "Lossless JPEG",
                                              "LZW",
                                              "Runlength Encoded",
                                              "Zip"};
  std::fprintf(file, "  Compression: ");
  if (image->compression >= NoCompression && image->compression <= ZipCompression)
    std::fprintf(file, "%s", kCompressions[image->compression]);
  std::fprintf(file, "\n");
  if (image->montage != nullptr)
    std::fprintf(file, "  Montage: %.1024s\n", image->montage);
  if (image->directory != nullptr)
    DescribeDirectory(image->directory, file);
  // Attributes come last among the image data and include the signature computed at the start.
  // Keys beginning with "[" are skipped. The value is printed without the length limit used for
  // the key.
  for (const ImageAttribute *attribute = GetImageAttribute(image, nullptr); attribute != nullptr;
       attribute = attribute->next)
  {
    if (attribute->key[0] == '[')
      continue;
    std::fprintf(file, "  %.1024s: ", attribute->key);
    std::fprintf(file, "%s\n", attribute->value);
  }
  std::fprintf(file, image->taint ? "  Tainted: True\n" : "  Tainted: False\n");
  if (user != 0.0)
    std::fprintf(file, "  User Time: %0.3fu\n", user);
  if (elapsed != 0.0)
  {
    long minutes, seconds;
    SplitElapsed(elapsed, &minutes, &seconds);
    std::fprintf(file, "  Elapsed Time: %ld:%02ld\n", minutes, seconds);
  }
}
} // namespace

// The one-line form reads the timer and flushes by itself, so it returns at once.
void DescribeImage(Image *image, std::FILE *file, bool verbose)
{
  if (!verbose)
  {
    DescribeImageLine(image, file);
    return;
  }
  // Both times are taken before the report is made, so the signature and colour count it computes
  // are not included in the figures it prints. ContinueTimer follows the two reads to leave the
  // timer running.
  const double elapsed = GetElapsedTime(&image->timer);
  const double user = GetUserTime(&image->timer);
  ContinueTimer(&image->timer);
  DescribeReport(image, file, user, elapsed);
  std::fflush(file);
}
