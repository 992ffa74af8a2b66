// Truevision Targa coder: colour-mapped, true-colour and gray images, raw or
// run-length encoded, several images per file.
#include "coders/tga_codec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/raster_common.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/format.h"
#include "quarle/list.h"
#include "quarle/utility.h"

namespace
{
// The fields of one image's header, filled in the order the file stores them. The byte fields are
// int so that the negative value ReadBlobByte gives when there is no byte left can be told from a
// stored 0 to 255.
struct TGAHeader
{
  int id_length = 0, colormap_type = 0, image_type = 0;
  unsigned colormap_length = 0;
  int colormap_size = 0;
  unsigned width = 0, height = 0;
  int bits = 0, attributes = 0;
};

// A 5-bit field scaled to 8 bits, rounded.
Quantum Scale5(unsigned v)
{
  // Adding 0.5 before the cast, which cuts off the fraction, does the rounding: 16 gives 131.6 +
  // 0.5 and so 132, while 31 gives 255.5 and so 255.
  return static_cast<Quantum>(v * 255.0 / 31.0 + 0.5);
}

// Splits a 16-bit word into three 5-bit fields, lowest bits first. Bit 15 is dropped, so the
// result is opaque whatever that bit holds. Both colormap entries and pixels of 15 or 16 bits come
// through here.
PixelPacket From555(unsigned word)
{
  return PixelPacket{Scale5(word & 0x1f), Scale5((word >> 5) & 0x1f), Scale5((word >> 10) & 0x1f),
                     FullyOpaque};
}
} // namespace

Image *ReadTGAImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  // Declared outside the loop because the header is read in two parts: the first three bytes here,
  // or for a later image in the callback given to EndReaderFrame, and the rest at the top of the
  // loop.
  TGAHeader header;
  header.id_length = ReadBlobByte(image);
  header.colormap_type = ReadBlobByte(image);
  header.image_type = ReadBlobByte(image);
  // A negative id_length means that not even the first byte could be read. Types 9 to 11 are the
  // run-length encoded forms of 1 to 3, hence the upper limit.
  if (header.id_length < 0 || header.image_type < 1 || header.image_type > 11)
    return FailReader(exception, CorruptImageError, "NotATGAImageFile", image);
  for (;;)
  {
    (void)ReadBlobLSBShort(image); // colour map first index
    header.colormap_length = ReadBlobLSBShort(image);
    header.colormap_size = ReadBlobByte(image);
    (void)ReadBlobLSBShort(image); // x origin
    (void)ReadBlobLSBShort(image); // y origin
    header.width = ReadBlobLSBShort(image);
    header.height = ReadBlobLSBShort(image);
    header.bits = ReadBlobByte(image);
    header.attributes = ReadBlobByte(image);
    // One test after the last fixed field covers the reads before it, so nothing below works from
    // a header that was cut short.
    if (EOFBlob(image))
      return FailReader(exception, CorruptImageError, "UnableToReadImageData", image);
    const bool encoded = header.image_type >= 9;
    // Takes the encoding out of the type, so that the tests below need one number for both forms:
    // type 10 becomes kind 2, type 11 becomes kind 3.
    const int kind = encoded ? header.image_type - 8 : header.image_type;
    image->columns = header.width;
    image->rows = header.height;
    image->depth = 8;
    // Gray pixels of 16 bits are a gray byte and an alpha byte.
    const bool gray_alpha = kind == 3 && header.bits == 16;
    image->matte = header.bits == 32 || gray_alpha;
    const bool mapped = header.colormap_type != 0;
    image->storage_class = mapped && kind == 1 ? PseudoClass : DirectClass;
    // The colormap holds at most 256 entries.
    image->colors = mapped ? std::min(header.colormap_length, 256U) : 0;
    if (encoded)
      image->compression = RLECompression;
    // The bytes one stored pixel takes, with 1 for any depth not named, as in the default case of
    // the pixel switch below. The size check uses it: encoded 24-bit data needs at least 3 + 1 = 4
    // bytes for every 128 pixels, raw data 3 bytes for each pixel.
    const unsigned pixel_bytes = header.bits == 32                          ? 4
                                 : header.bits == 24                        ? 3
                                 : (header.bits == 15 || header.bits == 16) ? 2
                                                                            : 1;
    // A run packet of 128 pixels is a count byte and one pixel.
    if (!CheckImageHeader(image, encoded ? pixel_bytes + 1 : pixel_bytes, encoded ? 128 : 1,
                          "NegativeOrZeroImageSize", exception))
      return AbortReader(image);
    if (header.id_length > 0)
    {
      // The length comes from one byte and is at most 255, so the zeroed array keeps a terminator
      // after the longest text. The field has to be consumed even when it is no use as a comment,
      // since the colormap or the pixels follow it directly.
      char comment[256] = {};
      if (ReadBlob(image, static_cast<std::size_t>(header.id_length), comment) !=
          static_cast<std::size_t>(header.id_length))
        return FailReader(exception, CorruptImageError, "UnableToReadImageData", image);
      if (comment[0] != '\0')
        SetImageAttribute(image, "comment", comment);
    }
    // This depends on the colormap flag and not on the image kind: a colormap stored with another
    // kind must still be read to reach the pixels behind it.
    if (mapped)
    {
      if (image->colors == 0 || !AllocateImageColormap(image, image->colors))
      {
        // Two cases arrive here. With colors not 0 the allocation failed, which ends the read;
        // with colors 0 the file announces a colormap without entries, and the frame goes on as
        // DirectClass.
        if (image->colors != 0)
          return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
        image->storage_class = DirectClass;
      }
      // Every entry of the file is read; entries past 256 have no place.
      for (unsigned i = 0; i < header.colormap_length; i++)
      {
        PixelPacket entry{0, 0, 0, FullyOpaque};
        switch (header.colormap_size)
        {
        case 15:
        case 16:
          entry = From555(ReadBlobLSBShort(image));
          break;
        case 24:
        case 32:
          entry.blue = static_cast<Quantum>(ReadBlobByte(image));
          entry.green = static_cast<Quantum>(ReadBlobByte(image));
          entry.red = static_cast<Quantum>(ReadBlobByte(image));
          break;
        default:
          entry.red = entry.green = entry.blue = static_cast<Quantum>(ReadBlobByte(image));
          break;
        }
        if (i < image->colors)
          image->colormap[i] = entry;
      }
    }
    // A ping can stop here, with the header, comment and colormap known, only when no later frame
    // is wanted. Otherwise the pixels are decoded all the same, because the next header lies
    // behind them and encoded data do not tell their length.
    if (image_info->ping && IsLastFrameInRange(image_info, image))
      break;

    // The decoding state lives outside the row loop because a packet may run on from one row into
    // the next. The last pixel and index must be kept as well, since a run repeats them.
    PixelPacket pixel{0, 0, 0, FullyOpaque};
    IndexPacket index = 0;
    unsigned long remaining = 0;
    bool run = false;
    unsigned long counter = 0, start = 0;
    // The loops below only set these flags and leave. The frame is given up after the block has
    // ended, when the RowWriter that works on it has been destroyed.
    bool failed = false, refused = false;
    {
      // Rows stored two ways interleaved form no single run: they go
      // through the pixel methods.
      const bool interleaved = (header.attributes & 0xC0) == 0x80;
      // Descriptor bit 4: each row is stored from its right end.
      const bool right_to_left = (header.attributes & 0x10) != 0;
      RowWriter target(image, interleaved ? RowRoute::PixelMethods : RowRoute::Direct);
      for (unsigned long done = 0; done < image->rows; done++)
      {
        // Without bit 0x20 the rows are stored from the bottom up: of 10 rows, counter 0 is row 9.
        // With it, counter is the row number itself.
        const unsigned long y =
            (header.attributes & 0x20) != 0 ? counter : image->rows - counter - 1;
        PixelPacket *q = target.Begin(y);
        if (q == nullptr)
        {
          refused = true;
          break;
        }
        IndexPacket *indexes = target.Indexes();
        for (unsigned long x = 0; x < image->columns; x++)
        {
          // Tells whether this pixel has its own bytes in the file. That holds for raw data, for
          // the first pixel of a packet and for the pixels of a literal packet; the later pixels
          // of a run reuse pixel and index.
          bool fresh = true;
          if (encoded)
          {
            if (remaining != 0)
            {
              remaining--;
              fresh = !run;
            }
            else
            {
              const int count = ReadBlobByte(image);
              if (count < 0)
              {
                failed = true;
                break;
              }
              // The high bit marks a run, and the low seven bits count the pixels after the
              // current one. 0x83 is one stored pixel used 4 times (this one and 3 remaining);
              // 0x02 is 3 pixels stored one after another.
              run = (count & 0x80) != 0;
              remaining = static_cast<unsigned long>(count & 0x7f);
            }
          }
          if (fresh && gray_alpha)
          {
            // The gray byte must be read in a statement of its own, before the alpha byte. The
            // file holds alpha but the packet holds opacity, so the second byte is subtracted from
            // MaxSample.
            const auto gray = static_cast<Quantum>(ReadBlobByte(image));
            pixel = PixelPacket{
                gray, gray, gray,
                static_cast<Quantum>(MaxSample - static_cast<Quantum>(ReadBlobByte(image)))};
          }
          else if (fresh)
          {
            switch (header.bits)
            {
            case 15:
            case 16:
            {
              const unsigned word = ReadBlobLSBShort(image);
              pixel = From555(word);
              if (image->storage_class == PseudoClass)
                index = ConstrainColormapIndex(image, word, exception);
              break;
            }
            case 24:
            case 32:
              // The file stores blue first, then green and red, with alpha last in 32-bit pixels.
              // These reads must keep that order.
              pixel.blue = static_cast<Quantum>(ReadBlobByte(image));
              pixel.green = static_cast<Quantum>(ReadBlobByte(image));
              pixel.red = static_cast<Quantum>(ReadBlobByte(image));
              pixel.opacity =
                  header.bits == 32
                      ? static_cast<Quantum>(MaxSample - static_cast<Quantum>(ReadBlobByte(image)))
                      : FullyOpaque;
              break;
            default:
            {
              const int value = ReadBlobByte(image);
              // This asks for the colormap itself, not the storage class: where there is one the
              // byte is an index into it, otherwise a gray level.
              if (mapped && image->colormap != nullptr)
              {
                // A negative result of the read is made 0 first, as the cast to unsigned would
                // turn it into a huge index. The index is then constrained before it is used on
                // the colormap.
                index = ConstrainColormapIndex(image, static_cast<unsigned>(std::max(value, 0)),
                                               exception);
                pixel = image->colormap[index];
              }
              else
              {
                const auto gray = static_cast<Quantum>(value);
                pixel = PixelPacket{gray, gray, gray, FullyOpaque};
              }
              break;
            }
            }
          }
          // Only the place in the row is mirrored; the packets are still decoded in file order. In
          // a row of 10 columns stored from the right, x = 0 goes to column 9.
          const unsigned long column = right_to_left ? image->columns - 1 - x : x;
          q[column] = pixel;
          if (indexes != nullptr && image->storage_class == PseudoClass)
            indexes[column] = index;
        }
        // The break above left only the pixel loop. Leaving here as well keeps the unfinished row
        // from reaching target.End.
        if (failed)
          break;
        // Interleaved rows are taken in passes, each starting one row further on. With 5 rows,
        // counter goes 0, 2, 4, then 6 is past the end and start becomes 1, giving 1 and 3. With a
        // step of 1 the first pass covers every row.
        counter += (header.attributes & 0xC0) == 0x80 ? 2 : 1;
        if (counter >= image->rows)
          counter = ++start;
        if (!target.End())
        {
          refused = true;
          break;
        }
        // Stopping here sets neither flag, so control goes on to EndReaderFrame with the rows
        // stored so far.
        if (!ReportRowProgress(image, LoadImageTag, static_cast<long>(done), exception))
          break;
      }
    }
    if (failed)
      return FailReader(exception, CorruptImageError, "UnableToReadImageData", image);
    if (refused)
      return RefuseReader(exception, image);
    // The callback tries the first three bytes of a further image, by the same limits as for the
    // first one, and its result says whether one follows. It captures image by reference and
    // EndReaderFrame is given its address, so the bytes are read through whichever frame image
    // then points to.
    const NextFrameStatus next = EndReaderFrame(image_info, &image, exception,
                                                [&]
                                                {
                                                  header.id_length = ReadBlobByte(image);
                                                  header.colormap_type = ReadBlobByte(image);
                                                  header.image_type = ReadBlobByte(image);
                                                  return header.id_length >= 0 &&
                                                         header.image_type > 0 &&
                                                         header.image_type <= 11;
                                                });
    if (next == NextFrameStatus::Failed)
      return nullptr;
    if (next == NextFrameStatus::Stop)
      break;
  }
  return CloseReader(image);
}

bool WriteTGAImage(const ImageInfo *image_info, Image *image)
{
  // The function below writes one complete image, header and pixels, for the frame it is given.
  // Later frames are asked for through more, which follows adjoin.
  return EncodeFrames(
      image_info, image, {.more = image_info->adjoin != 0},
      [](Image *image)
      {
        if (!WriterColorspaceIsRGB(image))
          return FailWriter(image, ImageError, "UnableToTransformColorspace");
        // Width and height are 16-bit fields.
        if (image->columns > 65535 || image->rows > 65535)
          return FailWriter(image, ImageError, "WidthOrHeightExceedsLimit");
        const ImageAttribute *comment = GetImageAttribute(image, "comment");
        // The length field is one byte, so a longer comment is cut: 300 characters are written as
        // their first 255. Without a comment the length is 0 and no text follows the header.
        const std::size_t id_length = comment != nullptr && comment->value != nullptr
                                          ? std::min<std::size_t>(std::strlen(comment->value), 255)
                                          : 0;
        // A colormap keeps no alpha: an image with transparency is written as
        // 32-bit true colour.
        const bool mapped = image->storage_class == PseudoClass && image->colormap != nullptr &&
                            image->colors <= 256 && !image->matte;
        const int bits = mapped ? 8 : (image->matte ? 32 : 24);
        // From here the order of the writes is the file format, and it mirrors the order in which
        // ReadTGAImage reads. Image types 1 (colour-mapped) and 2 (true colour) are the unencoded
        // forms.
        WriteBlobByte(image, static_cast<long>(id_length));
        WriteBlobByte(image, mapped ? 1 : 0);
        WriteBlobByte(image, mapped ? 1 : 2);
        WriteBlobLSBShort(image, 0);
        // The number of entries must equal what the colormap loop below writes, since a reader
        // finds the pixels by it. The next byte gives 24 bits for each entry, matching the three
        // bytes written there.
        WriteBlobLSBShort(image, mapped ? image->colors : 0);
        WriteBlobByte(image, mapped ? 24 : 0);
        WriteBlobLSBShort(image, 0);
        WriteBlobLSBShort(image, 0);
        WriteBlobLSBShort(image, image->columns);
        WriteBlobLSBShort(image, image->rows);
        WriteBlobByte(image, bits);
        // The low bits give the number of alpha bits, 8 for 32-bit pixels. Bit 0x20 stays clear,
        // which declares rows stored from the bottom up and so has to agree with bottom_up in the
        // EncodeRows call.
        WriteBlobByte(image, bits == 32 ? 8 : 0);
        if (id_length > 0)
          WriteBlob(image, id_length, comment->value);
        if (mapped)
          for (unsigned i = 0; i < image->colors; i++)
          {
            WriteBlobByte(image, image->colormap[i].blue);
            WriteBlobByte(image, image->colormap[i].green);
            WriteBlobByte(image, image->colormap[i].red);
          }
        // Kept outside the row function and captured by reference, so that one buffer can serve
        // row after row.
        std::string row;
        return EncodeRows(image, {.bottom_up = true, .indexes = mapped},
                          [image, mapped, bits, &row](unsigned long, const PixelPacket *p,
                                                      const IndexPacket *indexes, unsigned char *)
                          {
                            row.clear();
                            for (unsigned long x = 0; x < image->columns; x++)
                            {
                              // The index fits one byte because mapped requires at most 256
                              // colors. The indexes are requested from EncodeRows for mapped
                              // images alone, so the other branch must not touch them.
                              if (mapped)
                                row += static_cast<char>(indexes[x]);
                              else
                              {
                                row += static_cast<char>(p[x].blue);
                                row += static_cast<char>(p[x].green);
                                row += static_cast<char>(p[x].red);
                                if (bits == 32)
                                  row += static_cast<char>(MaxSample - p[x].opacity);
                              }
                            }
                            // The row goes out in one write and without padding: 10 pixels of 24
                            // bits are exactly 30 bytes.
                            WriteBlob(image, row.size(), row.data());
                          });
      });
}

namespace
{
// Four tags for one format, sharing the same decoder and encoder. No row sets a magic test, unlike
// the TIFF row, as a Targa file does not begin with a fixed signature.
const FormatRow format_rows[] = {
    {.tag = "ICB",
     .description = "Truevision Targa image",
     .decoder = ReadTGAImage,
     .encoder = WriteTGAImage,
     .sequential_read = true},
    {.tag = "TGA",
     .description = "Truevision Targa image",
     .decoder = ReadTGAImage,
     .encoder = WriteTGAImage,
     .sequential_read = true},
    {.tag = "VDA",
     .description = "Truevision Targa image",
     .decoder = ReadTGAImage,
     .encoder = WriteTGAImage,
     .sequential_read = true},
    {.tag = "VST",
     .description = "Truevision Targa image",
     .decoder = ReadTGAImage,
     .encoder = WriteTGAImage,
     .sequential_read = true},
};
} // namespace

void RegisterTGAImage()
{
  RegisterFormatRows("TGA", format_rows);
}

// Works from the same table as RegisterTGAImage, so a tag added to the table is registered and
// removed without a change to either function.
void UnregisterTGAImage()
{
  UnregisterFormatRows(format_rows);
}
