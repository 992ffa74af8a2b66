// JNG coder: a colour JPEG stream and an optional alpha channel (PNG image
// data or a gray JPEG) in PNG-style chunks. The streams are collected in
// memory and decoded by the JPEG and PNG coders, each named by its tag so
// that the bytes from the file never choose their decoder; the encoder
// makes them with the same coders.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <zlib.h>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/png_private.h"
#include "coders/raster_common.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/read_write.h"
#include "quarle/enhance.h"
#include "quarle/error.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"
#include "quarle/utility.h"

namespace
{
// Takes the line number from the place of the call. Callers test their cached logging flag before
// using it, so that the arguments are not worked out when coder events are not logged.
#define LogJNG(...) LogEvent(CoderEvent, kPNGModule, "unknown", __LINE__, __VA_ARGS__)

constexpr char jng_note[] = "See http://www.libpng.org/pub/mng/ for information on JNG;\n"
                            "the JNG 1.0 specification is published there.";

// The JNG datastream signature.
bool IsJNG(const unsigned char *magic, const std::size_t length)
{
  // The length test must come first: it keeps memcmp from reading past a buffer shorter than eight
  // bytes.
  return length >= 8 && std::memcmp(magic, "\213JNG\r\n\032\n", 8) == 0;
}

using Bytes = std::vector<unsigned char>;

// Appends one whole chunk with its CRC to bytes.
void AppendChunk(Bytes *bytes, const char *type, std::span<const unsigned char> data)
{
  // One small buffer serves twice: first for the length and type, then for the CRC. The CRC has to
  // be worked out from the type at field + 4 before the buffer is given up to anything else. A
  // chunk takes 12 bytes more than its data, so a 13-byte IHDR adds 25.
  unsigned char field[8];
  StorePNGLong(field, static_cast<std::uint32_t>(data.size()));
  StorePNGType(field + 4, type);
  bytes->insert(bytes->end(), field, field + 8);
  bytes->insert(bytes->end(), data.begin(), data.end());
  // The CRC covers the type and the data but not the length, as PNG requires.
  uLong crc = crc32(0L, field + 4, 4);
  // An empty span may hold a null pointer, and zlib's crc32 answers a null buffer with its initial
  // value 0, which would throw away the CRC of the type. The IEND chunk, appended with no data,
  // depends on this test.
  if (!data.empty())
    crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  StorePNGLong(field, static_cast<std::uint32_t>(crc));
  bytes->insert(bytes->end(), field, field + 4);
}

// Decodes (or pings) bytes with the coder of tag, never by their content.
// What the coder reports about the stream names the JNG file, name.
Image *DecodeStream(const char *tag, const Bytes &bytes, bool ping, const char *name,
                    ExceptionInfo *exception)
{
  // The options start from defaults and not from the caller's ImageInfo, so nothing asked for the
  // JNG as a whole reaches the decoding of an inner stream.
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->format, tag);
  std::snprintf(info->filename, sizeof(info->filename), "%s:", tag);
  // Reports are gathered apart from the caller's record so that their description can be replaced
  // before they are passed on.
  ScopedException inner;
  Image *image = ping ? PingBlob(info.get(), bytes.data(), bytes.size(), inner.get())
                      : BlobToImage(info.get(), bytes.data(), bytes.size(), inner.get());
  // Warnings are passed on too, even when an image was decoded. A description that is empty or
  // just the made-up file name, such as "JPEG:", tells the user nothing, so name takes its place;
  // any other description is kept.
  if (inner.record.severity != UndefinedException)
    ThrowException(exception, inner.record.severity, inner.record.reason,
                   inner.description().empty() || inner.description() == info->filename
                       ? name
                       : inner.record.description);
  return image;
}

// The JHDR fields.
struct JNGHeader
{
  // The values are big-endian in the chunk and are taken over by ReadOneJNGImage only from a JHDR
  // of exactly 16 bytes.
  std::uint32_t width = 0, height = 0;
  unsigned int color_type = 0, sample_depth = 0, compression = 0, interlace = 0;
  unsigned int alpha_depth = 0, alpha_compression = 0, alpha_filter = 0, alpha_interlace = 0;
};

// Clears the image pointer in mng_info before the image is handed to FailReader, so that the
// record does not go on naming an image that has been given up. Failures in ReadOneJNGImage after
// its image is chosen go through here, or do the same by hand before AbortReader when the reason
// is already recorded.
Image *FailJNG(NetworkGraphicsInfo *mng_info, ExceptionInfo *exception, ExceptionType severity,
               const char *reason, Image *image)
{
  mng_info->image = nullptr;
  return FailReader(exception, severity, reason, image);
}

// The ancillary chunks of a JNG that set image attributes.
void ReadJNGAncillary(Image *image, const char *type, std::span<const unsigned char> data)
{
  // The type is four bytes with no terminator, so it is compared by length and never as a C
  // string. A known type with an unexpected data length matches no branch and is ignored.
  auto is = [type](const char *name) { return std::memcmp(type, name, 4) == 0; };
  if (is("bKGD"))
  {
    // Samples are stored as two bytes, high byte first, and the low byte is taken. Two bytes of
    // data are one gray level for all three channels; six are red, green and blue. Any other
    // length leaves the background as it was.
    if (data.size() == 2)
      image->background_color.red = image->background_color.green = image->background_color.blue =
          data[1];
    else if (data.size() == 6)
    {
      image->background_color.red = data[1];
      image->background_color.green = data[3];
      image->background_color.blue = data[5];
    }
  }
  else if (is("gAMA") && data.size() == 4)
    image->gamma = GetPNGLong(data.data()) * 0.00001;
  else if (is("cHRM") && data.size() == 32)
  {
    // Eight points-and-axes values follow each other, x before y, in the order white, red, green,
    // blue. Each is an integer of 100000ths: a stored 31270 becomes 0.3127. The order of the
    // points array must match, since point i is read from byte 8 * i.
    ChromaticityInfo &c = image->chromaticity;
    PrimaryInfo *points[] = {&c.white_point, &c.red_primary, &c.green_primary, &c.blue_primary};
    for (int i = 0; i < 4; i++)
    {
      points[i]->x = GetPNGLong(data.data() + 8 * i) * 0.00001;
      points[i]->y = GetPNGLong(data.data() + 8 * i + 4) * 0.00001;
    }
  }
  else if (is("sRGB") && data.size() == 1)
  {
    // The stored intent counts from 0 while the enumeration keeps 0 for undefined, hence the added
    // one; the writer takes it off again. The chunk also fixes gamma and primaries, so these
    // replace what an earlier gAMA or cHRM set.
    image->rendering_intent = static_cast<RenderingIntent>(data[0] + 1);
    image->gamma = 0.45455;
    image->chromaticity.red_primary = PrimaryInfo{0.640, 0.330, 0.0};
    image->chromaticity.green_primary = PrimaryInfo{0.300, 0.600, 0.0};
    image->chromaticity.blue_primary = PrimaryInfo{0.150, 0.060, 0.0};
    image->chromaticity.white_point = PrimaryInfo{0.3127, 0.3290, 0.0};
  }
  else if (is("pHYs") && data.size() > 8)
  {
    image->x_resolution = GetPNGLong(data.data());
    image->y_resolution = GetPNGLong(data.data() + 4);
    // Unit 1 means pixels per metre, so the values are scaled to centimetres: 2835 becomes 28.35.
    // With another unit the numbers are kept and units is left alone.
    if (data[8] == 1)
    {
      image->units = PixelsPerCentimeterResolution;
      image->x_resolution *= 0.01;
      image->y_resolution *= 0.01;
    }
  }
}

// The pixels of the colour image (and opacity from the alpha image) into the
// record's image; false when the cache fails.
bool CopyJNGPixels(Image *image, Image *color, Image *alpha, ExceptionInfo *exception)
{
  // Gathers over all rows whether some alpha sample is below the maximum.
  bool transparent = false;
  RowWriter target(image);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    // Both sources are read with the width of image, so the caller must have checked that their
    // sizes equal the size it gave image.
    const PixelPacket *p =
        AcquireImagePixels(color, 0, static_cast<long>(y), image->columns, 1, exception);
    // A row is opened for writing only once its source row is at hand; a null from either ends the
    // copy.
    PixelPacket *q = p != nullptr ? target.Begin(y) : nullptr;
    if (q == nullptr)
      return false;
    for (unsigned long x = 0; x < image->columns; x++)
    {
      q[x] = p[x];
      q[x].opacity = FullyOpaque;
    }
    if (alpha != nullptr)
    {
      const PixelPacket *a =
          AcquireImagePixels(alpha, 0, static_cast<long>(y), image->columns, 1, exception);
      if (a == nullptr)
        return false;
      for (unsigned long x = 0; x < image->columns; x++)
      {
        // Alpha counts up to opaque while opacity counts up to transparent, so the sample is
        // inverted: with a maximum of 255, alpha 200 gives opacity 55. The alpha image is gray, so
        // its red channel is enough.
        q[x].opacity = static_cast<Quantum>(MaxSample - a[x].red);
        transparent = transparent || a[x].red < MaxSample;
      }
    }
    if (!target.End())
      return false;
  }
  // An alpha channel that is opaque everywhere does not turn matte on.
  if (transparent)
    image->matte = 1;
  return true;
}

// Reads one JNG datastream: the image, or null with the reason in exception.
Image *ReadJNGImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  const bool logging = IsEventLogged(CoderEvent);
  if (logging)
    LogJNG("enter ReadJNGImage()");
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  unsigned char signature[8];
  // The signature is consumed here because ReadOneJNGImage expects the blob to stand at the length
  // of the first chunk.
  if (ReadBlob(image, 8, signature) != 8 || !IsJNG(signature, 8))
    return FailReader(exception, CorruptImageError, "NotAJNGImageFile", image);
  bool have_record = true;
  NetworkGraphicsInfo *mng_info = AllocateNetworkGraphicsInfo(image);
  if (mng_info == nullptr)
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  // From here the image belongs to ReadOneJNGImage, which returns the finished one or, on failure,
  // null after giving it up. The local pointer is overwritten so that the old one cannot be used
  // by mistake, and mng_info is destroyed on both paths.
  image = ReadOneJNGImage(mng_info, image_info, exception);
  DestroyNetworkGraphicsInfo(mng_info, &have_record);
  if (image == nullptr)
  {
    if (logging)
      LogJNG("exit ReadJNGImage() with error");
    return nullptr;
  }
  CloseBlob(image);
  if (logging)
    LogJNG("exit ReadJNGImage()");
  return image;
}

// Writes the JNG signature and one datastream.
bool WriteJNGImage(const ImageInfo *image_info, Image *image)
{
  const bool logging = IsEventLogged(CoderEvent);
  if (logging)
    LogJNG("enter WriteJNGImage()");
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  bool have_record = true;
  NetworkGraphicsInfo *mng_info = AllocateNetworkGraphicsInfo(image);
  if (mng_info == nullptr)
    return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
  mng_info->image = image;
  // The signature is written here and the chunks by WriteOneJNGImage, which is not called if the
  // signature could not be written in full.
  bool status = WriteBlob(image, 8, "\213JNG\r\n\032\n") == 8;
  status = status && WriteOneJNGImage(mng_info, image_info, image);
  CloseBlob(image);
  (void)CatchImageException(image);
  DestroyNetworkGraphicsInfo(mng_info, &have_record);
  if (logging)
    LogJNG("exit WriteJNGImage()");
  return status;
}

// Encodes a copy of image in tag with the options of info; the bytes, or
// empty with the reason in image's record.
Bytes EncodeStream(const char *tag, ImageInfo *info, Image *copy, Image *image)
{
  // Both info and copy are altered, so callers pass clones made for this one stream.
  CopyFixedText(info->format, tag);
  CopyFixedText(copy->format, tag);
  std::snprintf(info->filename, sizeof(info->filename), "%s:", tag);
  info->interlace = NoInterlace;
  std::size_t length = 0;
  // Errors are recorded in image and not in copy, since the copy is dropped by the caller soon
  // after.
  void *data = ImageToBlob(info, copy, &length, &image->exception);
  Bytes bytes;
  if (data != nullptr)
    bytes.assign(static_cast<unsigned char *>(data), static_cast<unsigned char *>(data) + length);
  ReleaseMemory(&data);
  return bytes;
}
} // namespace

Image *ReadOneJNGImage(NetworkGraphicsInfo *mng_info, const ImageInfo *image_info,
                       ExceptionInfo *exception)
{
  const bool logging = IsEventLogged(CoderEvent);
  if (logging)
    LogJNG("  enter ReadOneJNGImage()");
  Image *image = mng_info->image;
  // An image that already has a size is taken as filled, so a new one is linked behind it and
  // becomes the current image of mng_info. Otherwise the waiting image is used as it is.
  if (image->columns != 0 && image->rows != 0)
  {
    if (logging)
      LogJNG("  AllocateNextImage()");
    AllocateNextImage(image_info, image);
    if (image->next == nullptr)
      return FailJNG(mng_info, exception, ResourceLimitError, "MemoryAllocationFailed", image);
    image = SyncNextImageInList(image);
    mng_info->image = image;
  }
  JNGHeader header;
  // have_color and alpha_started are set at the first stream chunk and decide whether later stream
  // chunks are kept.
  bool have_header = false, separated = false, have_color = false, alpha_started = false;
  Bytes color, alpha;
  const bool ping = image_info->ping != 0;
  for (;;)
  {
    // Progress is measured against twice the blob size: collecting the chunks counts as the first
    // half, decoding as the second. At byte 500 of a 1000-byte file the report is 500 of 2000; the
    // call near the end reports 2000 of 2000.
    if (!ReportProgress("Load/Images", TellBlob(image),
                        2 * static_cast<std::uint64_t>(GetBlobSize(image)), exception))
      break;
    const std::uint32_t length = ReadBlobMSBLong(image);
    char type[4];
    // A chunk length may not exceed 2^31 - 1. A file that stops before IEND also fails here,
    // because the type can no longer be read in full.
    if (ReadBlob(image, 4, type) != 4 || length > 2147483647UL)
      return FailJNG(mng_info, exception, CorruptImageError, "CorruptJNGImage", image);
    if (logging)
      LogJNG("  Reading JNG chunk type %c%c%c%c, length: %lu", type[0], type[1], type[2], type[3],
             static_cast<unsigned long>(length));
    // Comparing the length with what the blob still holds, before any memory is asked for, keeps a
    // short file with a huge length from causing a huge allocation.
    if (!BlobHoldsBytes(image, length))
      return FailJNG(mng_info, exception, CorruptImageError, "CorruptJNGImage", image);
    // The deleter frees the block on each continue, break and return of the loop body. A chunk of
    // length 0 leaves a null block, which is not an error, so the test below looks at the length
    // as well.
    std::unique_ptr<unsigned char, void (*)(unsigned char *)> block(
        length != 0 ? ReadBlobBlock(image, length) : nullptr,
        [](unsigned char *p) { ReleaseMemory(&p); });
    if (length != 0 && block == nullptr)
      return FailJNG(mng_info, exception, ResourceLimitError, "MemoryAllocationFailed", image);
    // Only a view of block, gone at the end of this pass: whatever is to be kept has to be copied
    // into color, alpha, header or image.
    const std::span<const unsigned char> data(block.get(), length);
    (void)ReadBlobMSBLong(image); // the CRC, not checked
    auto is = [&type](const char *name) { return std::memcmp(type, name, 4) == 0; };
    if (is("JHDR"))
    {
      // A JHDR of the wrong length is passed over. If no proper one precedes the stream data, the
      // have_header test below rejects the file.
      if (data.size() != 16)
        continue;
      header.width = GetPNGLong(data.data());
      header.height = GetPNGLong(data.data() + 4);
      header.color_type = data[8];
      header.sample_depth = data[9];
      header.compression = data[10];
      header.interlace = data[11];
      header.alpha_depth = data[12];
      header.alpha_compression = data[13];
      header.alpha_filter = data[14];
      header.alpha_interlace = data[15];
      have_header = true;
      if (logging)
      {
        LogJNG("    jng_width:      %16lu", static_cast<unsigned long>(header.width));
        LogJNG("    jng_color_type: %16d", header.color_type);
        LogJNG("    jng_alpha_compression_method:%3d", header.alpha_compression);
      }
      continue;
    }
    const bool stream = is("JDAT") || is("IDAT") || is("JDAA") || is("JdAA");
    // Runs at the first stream chunk, whichever kind it is, since alpha data may come before the
    // colour data. It has to happen before the chunk is stored further down, because both buffers
    // are prepared here.
    if (stream && !have_color && !separated)
    {
      if (!have_header)
        return FailJNG(mng_info, exception, CorruptImageError, "CorruptJNGImage", image);
      have_color = true;
      if (logging)
        LogJNG("    Creating color_blob.");
      // Colour types from 12 up carry alpha. A ping needs only the size, so alpha chunks are then
      // left uncollected.
      if (!ping && header.color_type >= 12)
      {
        alpha_started = true;
        if (logging)
          LogJNG("    Creating alpha_blob.");
        if (header.alpha_compression == 0)
        {
          // With method 0 the file holds bare IDAT chunks, which the PNG decoder cannot take
          // alone. The signature and an IHDR are therefore made from the JHDR fields, 8 + 25 = 33
          // bytes, ahead of the first IDAT. The IHDR bytes left at zero say gray, deflate,
          // standard filtering and no interlace.
          static const unsigned char png_signature[8] = {0x89, 'P',  'N',  'G',
                                                         '\r', '\n', 0x1a, '\n'};
          alpha.assign(png_signature, png_signature + 8);
          unsigned char ihdr[13] = {};
          StorePNGLong(ihdr, header.width);
          StorePNGLong(ihdr + 4, header.height);
          ihdr[8] = static_cast<unsigned char>(header.alpha_depth);
          AppendChunk(&alpha, "IHDR", ihdr);
          if (logging)
            LogJNG("    Writing IHDR chunk to alpha_blob.");
        }
      }
    }
    if (is("JDAT"))
    {
      // The JPEG stream may be split over several JDAT chunks; their data is joined in file order
      // with nothing in between.
      if (have_color)
        color.insert(color.end(), data.begin(), data.end());
    }
    else if (is("IDAT"))
    {
      // Only the chunk's data was kept, so length, type and CRC are built anew. An IDAT is ignored
      // if the header announced a JPEG alpha, just as JDAA is ignored below for a PNG one.
      if (alpha_started && header.alpha_compression == 0)
        AppendChunk(&alpha, "IDAT", data);
    }
    else if (is("JDAA") || is("JdAA"))
    {
      if (alpha_started && header.alpha_compression == 8)
        alpha.insert(alpha.end(), data.begin(), data.end());
    }
    else if (is("JSEP"))
      separated = true;
    else if (is("IEND"))
      break;
    else
      ReadJNGAncillary(image, type, data);
  }
  // Colour data is required even for a ping, since the size in JHDR is checked against the JPEG
  // stream.
  if (!have_header || color.empty())
    return FailJNG(mng_info, exception, CorruptImageError, "CorruptJNGImage", image);
  if (logging)
    LogJNG("    Reading jng_image from color_blob.");
  ImageListPtr color_image(DecodeStream("JPEG", color, ping, image->filename, exception));
  // DecodeStream has already passed the decoder's reason on, so the image is given up without
  // adding another error.
  if (color_image == nullptr)
  {
    mng_info->image = nullptr;
    return AbortReader(image);
  }
  // The header and the streams must agree: a JHDR cannot make the image
  // larger than the pixels that were decoded.
  if (color_image->columns != header.width || color_image->rows != header.height)
    return FailJNG(mng_info, exception, CorruptImageError, "CorruptJNGImage", image);
  ImageListPtr alpha_image;
  // A JPEG alpha for which no data arrived leaves the buffer empty, and the image is then read as
  // opaque. A PNG alpha is never empty at this point, because its signature and IHDR were put in
  // first.
  if (alpha_started && !alpha.empty())
  {
    if (header.alpha_compression == 0)
      AppendChunk(&alpha, "IEND", {});
    if (logging)
      LogJNG("    Reading opacity from alpha_blob.");
    alpha_image.reset(DecodeStream(header.alpha_compression == 0 ? "PNG" : "JPEG", alpha, false,
                                   image->filename, exception));
    if (alpha_image == nullptr)
    {
      mng_info->image = nullptr;
      return AbortReader(image);
    }
    // CopyJNGPixels reads alpha rows with the width and height of the colour image, so a different
    // size must be refused before it is called.
    if (alpha_image->columns != header.width || alpha_image->rows != header.height)
      return FailJNG(mng_info, exception, CorruptImageError, "CorruptJNGImage", image);
  }
  // The size is set only now, after the decoded streams have confirmed it. A ping stops at this
  // size and gets no pixels.
  image->columns = header.width;
  image->rows = header.height;
  image->storage_class = DirectClass;
  if (!ping)
  {
    if (logging)
      LogJNG("    Copying jng_image pixels to main image.");
    if (!CheckImageHeader(image, 0, 1, "ImproperImageHeader", exception))
    {
      mng_info->image = nullptr;
      return AbortReader(image);
    }
    if (!CopyJNGPixels(image, color_image.get(), alpha_image.get(), exception))
      return FailJNG(mng_info, exception, ResourceLimitError, "MemoryAllocationFailed", image);
  }
  // The position on the page comes from the offsets mng_info holds for the current object.
  const long id = mng_info->object_id;
  image->page =
      RectangleInfo{header.width, header.height, mng_info->x_off[id], mng_info->y_off[id]};
  mng_info->image_box =
      MngBox{0, static_cast<long>(header.width), 0, static_cast<long>(header.height)};
  mng_info->image_found++;
  mng_info->scenes_found++;
  (void)ReportProgress("Load/Images", 2 * GetBlobSize(image),
                       2 * static_cast<std::uint64_t>(GetBlobSize(image)), exception);
  if (logging)
    LogJNG("  exit ReadOneJNGImage()");
  return image;
}

bool WriteOneJNGImage(NetworkGraphicsInfo *mng_info, const ImageInfo *image_info, Image *image)
{
  const bool logging = IsEventLogged(CoderEvent);
  if (logging)
    LogJNG("  enter WriteOneJNGImage()");
  // JNG holds gray or colour (YCbCr) JPEG data only: a picture in another
  // colourspace (CMYK above all) is encoded from a copy brought to RGB, and a
  // CMYK colourspace the options ask for is not given to the JPEG writer.
  ImageListPtr rgb;
  if (!ColorspaceHoldsRGBSamples(image->colorspace))
  {
    rgb.reset(CloneImage(image, 0, 0, true, &image->exception));
    if (rgb == nullptr)
      return false;
    // The conversion works on the clone, so the caller's pixels keep their colourspace.
    if (!SetImageColorspace(rgb.get(), RGBColorspace))
    {
      ThrowException(&image->exception, ImageError, "UnableToTransformColorspace", image->filename);
      return false;
    }
  }
  // Pixels are taken from source, but sizes, metadata, the blob and error reports stay with image.
  Image *const source = rgb != nullptr ? rgb.get() : image;
  // Gives each stream its own options, because quality, type and compression are set differently
  // for alpha and colour.
  const auto stream_info = [image_info]()
  {
    ImageInfoPtr info(CloneImageInfo(image_info));
    if (info != nullptr && info->colorspace == CMYKColorspace)
      info->colorspace = UndefinedColorspace;
    return info;
  };
  const bool transparent = image_info->type == GrayscaleMatteType ||
                           image_info->type == TrueColorMatteType || image->matte;
  // Colour without alpha is the starting point. Alpha raises color_type to 14 and a gray picture
  // takes 2 off, giving 8, 10, 12 or 14; the reader looks for alpha from 12 up.
  unsigned int color_type = 10, alpha_depth = 8;
  // JPEG alpha needs both a real matte channel and JPEG compression in the options. An alpha
  // channel asked for only through the image type is stored as PNG data.
  const unsigned int alpha_compression =
      image->matte && image_info->compression == JPEGCompression ? 8 : 0;
  Bytes alpha;
  if (transparent)
  {
    color_type = 14;
    if (logging)
      LogJNG("  Creating jpeg_image_info for opacity.");
    ImageInfoPtr alpha_info = stream_info();
    ImageListPtr alpha_image(CloneImage(source, 0, 0, true, &image->exception));
    if (alpha_image == nullptr)
      return false;
    // Turns opacity into a gray picture and inverts it, since the file stores alpha: an opaque
    // pixel, opacity 0, becomes the maximum sample. CopyJNGPixels undoes this on reading.
    if (!ChannelImage(alpha_image.get(), OpacityChannel) || !NegateImage(alpha_image.get(), false))
      return false;
    alpha_image->matte = 0;
    if (!SetImageType(alpha_image.get(), GrayscaleType))
      return false;
    // One number can hold two qualities, alpha in the thousands and colour in the remainder: 85090
    // encodes alpha at 85 and colour at 90. Below 1000, as with 75, both get the same value.
    alpha_info->quality =
        image_info->quality >= 1000 ? image_info->quality / 1000 : image_info->quality;
    alpha_info->type = GrayscaleType;
    alpha_info->compression = UndefinedCompression;
    alpha = EncodeStream(alpha_compression == 0 ? "PNG" : "JPEG", alpha_info.get(),
                         alpha_image.get(), image);
    if (alpha.empty())
      return false;
    const ImageAttribute *depth = GetImageAttribute(alpha_image.get(), "[png_bit_depth]");
    if (alpha_compression == 0 && depth != nullptr && depth->value != nullptr)
      alpha_depth = static_cast<unsigned char>(depth->value[0]);
  }
  // The pixels are examined only if the options do not insist on true colour.
  if (image_info->type != TrueColorType && image_info->type != TrueColorMatteType &&
      PNGImageIsGray(source))
    color_type -= 2;
  // Reused for each metadata chunk below, and as large as the longest, the 32 bytes of cHRM. JHDR
  // has to be the first use: its last two bytes, alpha filter and interlace, rely on the buffer
  // still being zero.
  unsigned char data[32] = {};
  StorePNGLong(data, static_cast<std::uint32_t>(image->columns));
  StorePNGLong(data + 4, static_cast<std::uint32_t>(image->rows));
  data[8] = static_cast<unsigned char>(color_type);
  data[9] = 8;
  data[10] = 8;
  data[11] = image_info->interlace != NoInterlace ? 8 : 0;
  data[12] = static_cast<unsigned char>(transparent ? alpha_depth : 0);
  data[13] = static_cast<unsigned char>(transparent ? alpha_compression : 0);
  if (logging)
  {
    LogJNG("    JNG width:%15lu", image->columns);
    LogJNG("    JNG height:%14lu", image->rows);
    LogJNG("    JNG color type:%10d", color_type);
  }
  // From here ok links the chunk writes, so that after one has failed no later chunk is attempted.
  bool ok = WritePNGChunk(image, "JHDR", std::span<const unsigned char>(data, 16));
  if (transparent)
  {
    // Six bytes for gray images too: pngcheck, the interchange reference,
    // refuses a JNG bKGD of any other length.
    const PixelPacket &b = image->background_color;
    const unsigned char background[6] = {0, b.red, 0, b.green, 0, b.blue};
    ok = ok && WritePNGChunk(image, "bKGD", background);
  }
  // sRGB already implies gamma and primaries, so gAMA and cHRM are written only when it is absent.
  if (image_info->colorspace == sRGBColorspace || image->rendering_intent != UndefinedIntent)
  {
    // Intents are stored one lower than in the enumeration: 1 is written as 0 and 2 as 1. An
    // undefined intent, possible when only the options ask for sRGB, is written as 0 too.
    data[0] = static_cast<unsigned char>(
        image->rendering_intent == UndefinedIntent ? 0 : image->rendering_intent - 1);
    ok = ok && WritePNGChunk(image, "sRGB", std::span<const unsigned char>(data, 1));
  }
  else
  {
    if (image->gamma != 0.0)
    {
      // Adding 0.5 rounds to the nearest unit, so that a product falling just under a whole number
      // does not lose one: 0.45455 is stored as 45455.
      StorePNGLong(data, static_cast<std::uint32_t>(image->gamma * 100000.0 + 0.5));
      ok = ok && WritePNGChunk(image, "gAMA", std::span<const unsigned char>(data, 4));
    }
    const ChromaticityInfo &c = image->chromaticity;
    if (c.red_primary.x != 0.0)
    {
      StorePNGChromaticity(c, data);
      ok = ok && WritePNGChunk(image, "cHRM", std::span<const unsigned char>(data, 32));
    }
  }
  if (image->x_resolution != 0.0 && image->y_resolution != 0.0)
  {
    StorePNGResolution(image, data);
    ok = ok && WritePNGChunk(image, "pHYs", std::span<const unsigned char>(data, 9));
  }
  // The page offset is written only for a JNG that stands alone. A negative offset is stored as
  // its two's complement, so -5 becomes 0xFFFFFFFB; the unit byte 0 means pixels.
  if (!mng_info->write_mng && (image->page.x != 0 || image->page.y != 0))
  {
    StorePNGLong(data, static_cast<std::uint32_t>(image->page.x));
    StorePNGLong(data + 4, static_cast<std::uint32_t>(image->page.y));
    data[8] = 0;
    ok = ok && WritePNGChunk(image, "oFFs", std::span<const unsigned char>(data, 9));
  }
  // Alpha goes out before the colour data, in either form. The reader accepts this because any
  // stream chunk prepares both of its buffers.
  if (transparent && alpha_compression == 0)
  {
    if (logging)
      LogJNG("  Write IDAT chunks from blob, length=%lu.",
             static_cast<unsigned long>(alpha.size()));
    // Our own PNG: every IDAT chunk is copied with a new CRC, the others
    // are left out.
    std::size_t i = 8;
    // Starts past the 8-byte signature. Twelve bytes are the least a chunk can take: length, type
    // and CRC. The loop condition keeps the subtraction below from wrapping around, and the length
    // test keeps the data inside the buffer. After an IHDR of 13 bytes, i moves from 8 to 33.
    while (ok && i + 12 <= alpha.size())
    {
      const std::size_t length = GetPNGLong(alpha.data() + i);
      if (length > alpha.size() - i - 12)
        break;
      const char *type = reinterpret_cast<const char *>(alpha.data() + i + 4);
      if (std::memcmp(type, "IDAT", 4) == 0)
        ok = WritePNGChunk(image, "IDAT",
                           std::span<const unsigned char>(alpha.data() + i + 8, length));
      else if (logging)
        LogJNG("    Skipping %c%c%c%c chunk, length=%lu.", type[0], type[1], type[2], type[3],
               static_cast<unsigned long>(length));
      i += length + 12;
    }
  }
  else if (transparent)
  {
    if (logging)
      LogJNG("  Write JDAA chunk, length=%lu.", static_cast<unsigned long>(alpha.size()));
    ok = ok && WritePNGChunk(image, "JDAA", alpha);
  }
  if (logging)
    LogJNG("  Creating jpeg_image_info.");
  ImageInfoPtr color_info = stream_info();
  ImageListPtr color_image(CloneImage(source, 0, 0, true, &image->exception));
  if (!ok || color_info == nullptr || color_image == nullptr)
    return false;
  // Transparency has been stored separately by now, so the JPEG encoder is given an opaque
  // picture.
  color_image->matte = 0;
  // Makes the JPEG stream gray to agree with the colour type already written in JHDR.
  if (color_type == 8 || color_type == 12)
    color_info->type = GrayscaleType;
  // The remainder is the colour half of a combined quality; a value below 1000 passes unchanged.
  color_info->quality = image_info->quality % 1000;
  color_info->compression = UndefinedCompression;
  const Bytes jpeg = EncodeStream("JPEG", color_info.get(), color_image.get(), image);
  if (jpeg.empty())
    return false;
  if (logging)
    LogJNG("  Write JDAT chunk, length=%lu.", static_cast<unsigned long>(jpeg.size()));
  ok = WritePNGChunk(image, "JDAT", jpeg) && WritePNGChunk(image, "IEND", {});
  if (!ok)
    ThrowException(&image->exception, CorruptImageError, "UnableToWriteImageData", image->filename);
  if (logging)
    LogJNG("  exit WriteOneJNGImage()");
  return ok;
}

// Ties the functions above to the JNG tag. With adjoin false, several images are not joined in one
// file, which fits an encoder that writes a single datastream.
FormatRow JNGFormatRow()
{
  return {.tag = "JNG",
          .description = "JPEG Network Graphics",
          .note = jng_note,
          .decoder = ReadJNGImage,
          .encoder = WriteJNGImage,
          .magic = IsJNG,
          .adjoin = false};
}
