// Microsoft Audio/Visual Interleaved reader: the uncompressed and run-length
// bitmap frames of a RIFF AVI video stream, one image each.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "coders/bmp_codec.h"
#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/blob.h"
#include "quarle/format.h"
#include "quarle/list.h"
#include "quarle/utility.h"

namespace
{
// The video stream's bitmap format from its "strf" chunk.
struct AVIVideoFormat
{
  // Set only by ReadVideoFormat, once a header of at least 40 bytes was read; frame chunks met
  // before that give just a warning.
  bool present = false;
  // Held in 64 bits although the file has 32, so that negating a height of -2147483648 can't
  // overflow. A negative height marks rows stored from the top down.
  std::int64_t width = 0, height = 0;
  unsigned bits = 0;
  // compression is the same four bytes as fourcc, read as a little-endian number, so that it can
  // be compared with the BI_ constants.
  std::uint32_t compression = 0, x_pixels = 0, y_pixels = 0;
  unsigned char fourcc[4] = {};
  std::vector<PixelPacket> palette;
};

// The id comes straight from the file and has no terminating null, so the comparison is given the
// length 4.
bool IsChunk(const unsigned char *id, const char *name)
{
  return LocaleNCompare(reinterpret_cast<const char *>(id), name, 4) == 0;
}

// Four bytes of the file as text; bytes that are not printable show as '?'.
std::string ChunkText(const unsigned char *id)
{
  std::string text;
  for (int i = 0; i < 4; i++)
    text += id[i] >= 0x20 && id[i] < 0x7F ? static_cast<char>(id[i]) : '?';
  return text;
}

// A RIFF file of another form (WEBP, WAVE, ...) matches the AVI signature too.
// Found by its bytes, it is a format that no decoder knows; named as AVI by
// the caller, it is not an AVI file.
Image *FailOtherRIFFForm(const ImageInfo *image_info, const unsigned char *form, Image *image,
                         ExceptionInfo *exception)
{
  if (image_info->affirm)
    return FailReader(exception, CorruptImageError, "NotAnAVIImageFile", image);
  std::string tag = ChunkText(form);
  // Drops the padding blanks. For a form of four blanks the search gives npos, and npos + 1 wraps
  // to 0, so the whole text is erased and the message below names the file alone. A form "WEBP" of
  // file x gives "WEBP:x".
  tag.erase(tag.find_last_not_of(' ') + 1);
  ThrowException(exception, MissingDelegateError, "NoDecodeDelegateForThisImageFormat",
                 tag.empty() ? image->filename : (tag + ":" + image->filename).c_str());
  return AbortReader(image);
}

// The format must hold exactly one string conversion, since text is its sole argument; fixed
// messages are therefore passed as text with the format "%s".
void Trace(const ImageInfo *image_info, const char *format, const std::string &text)
{
  if (image_info->verbose)
    std::printf(format, text.c_str());
}

// Records a reason made from a template with one text in it.
void ThrowFormatted(ExceptionInfo *exception, ExceptionType severity, const char *prefix,
                    const std::string &text, const Image *image)
{
  const std::string reason = std::string(prefix) + text + " not yet supported";
  ThrowException(exception, severity, reason.c_str(), image->filename);
}

// Reads the bitmap info header and palette of a "strf" chunk of size bytes.
void ReadVideoFormat(Image *image, std::uint32_t size, AVIVideoFormat *format)
{
  // A header too short leaves the format as it was, so present stays false unless an earlier chunk
  // set it. The test also keeps size - 40 below from wrapping.
  if (size < 40)
    return;
  (void)ReadBlobLSBLong(image); // header size
  // The cast to 32 bits with sign comes before the widening, else a height stored as 0xFFFFFF10
  // would read as a huge positive number instead of -240.
  format->width = static_cast<std::int32_t>(ReadBlobLSBLong(image));
  format->height = static_cast<std::int32_t>(ReadBlobLSBLong(image));
  (void)ReadBlobLSBShort(image); // planes
  format->bits = ReadBlobLSBShort(image);
  (void)ReadBlob(image, 4, format->fourcc);
  format->compression = static_cast<std::uint32_t>(format->fourcc[0]) |
                        static_cast<std::uint32_t>(format->fourcc[1]) << 8 |
                        static_cast<std::uint32_t>(format->fourcc[2]) << 16 |
                        static_cast<std::uint32_t>(format->fourcc[3]) << 24;
  (void)ReadBlobLSBLong(image); // image size
  format->x_pixels = ReadBlobLSBLong(image);
  format->y_pixels = ReadBlobLSBLong(image);
  const std::uint32_t number_colors = ReadBlobLSBLong(image);
  (void)ReadBlobLSBLong(image); // important colours
  format->present = true;
  // The palette holds what the bit count can index, at most 256 entries.
  std::uint32_t entries = 0;
  // With 8 bits, a colour count of 0 means 256 and a count of 1000 is cut to 256; with 4 bits the
  // limit is 16. Deeper formats keep 0 entries.
  if (format->bits <= 8)
    entries = number_colors != 0 ? std::min<std::uint32_t>(number_colors, 1U << format->bits)
                                 : 1U << format->bits;
  // The chunk's own size limits the palette too: a chunk of 52 bytes has room for (52 - 40) / 4 =
  // 3 entries.
  entries = std::min<std::uint32_t>(entries, (size - 40) / 4);
  // A later video format replaces the palette rather than adding to it.
  format->palette.clear();
  for (std::uint32_t i = 0; i < entries; i++)
  {
    // The fourth byte of an entry is ignored and the colour is made opaque. A short read ends the
    // palette with the entries read so far.
    unsigned char entry[4];
    if (ReadBlob(image, 4, entry) != 4)
      break;
    format->palette.push_back(PixelPacket{entry[0], entry[1], entry[2], FullyOpaque});
  }
}

// True when the frames of the format are plain or run-length bitmaps.
bool SupportedCompression(const AVIVideoFormat &format)
{
  if (format.compression == BI_RGB || IsChunk(format.fourcc, "DIB "))
    return true;
  // Run-length coding is accepted only at its own depth: BI_RLE8 with 8 bits and BI_RLE4 with 4.
  return (format.compression == BI_RLE8 && format.bits == 8) ||
         (format.compression == BI_RLE4 && format.bits == 4);
}

// Decodes one frame chunk of size bytes into image; false with the reason in
// exception.
bool ReadFrame(Image *image, const AVIVideoFormat &format, std::span<const unsigned char> data,
               ExceptionInfo *exception)
{
  const unsigned bits = format.bits;
  DIBRowFormat row_format;
  row_format.bits = bits;
  // For BI_RLE4 only row_format.bits becomes 8; the local bits stays 4, so the line size and the
  // default colour count below still follow the file's depth.
  if (bits == 16)
    row_format = MakeSixteenBitFormat(false);
  else if (bits == 32)
    row_format = MakeThirtyTwoBitFormat(true);
  else if (format.compression == BI_RLE4)
    row_format.bits = 8;
  DIBRowLayout layout;
  layout.columns = image->columns;
  layout.rows = image->rows;
  // The code "DIB " means plain rows but is not the number BI_RGB, so it is mapped here. It must
  // come before top_down, which reads the mapped value: a negative height turns the rows over only
  // when they are uncompressed.
  layout.compression = IsChunk(format.fourcc, "DIB ") ? BI_RGB : format.compression;
  layout.top_down = format.height < 0 && layout.compression == BI_RGB;
  layout.zero_alpha_is_opaque = true;
  (void)GetDIBBytesPerLine(image->columns, bits, &layout.bytes_per_line);
  if (bits <= 8)
  {
    // Without a palette the colormap gets the full 1 << bits entries, such as 256 for 8 bits, and
    // the copy below changes nothing. Otherwise it is as long as the palette, so the copy fits
    // exactly.
    const std::size_t colors = format.palette.empty() ? 1U << bits : format.palette.size();
    if (!AllocateImageColormap(image, static_cast<unsigned long>(colors)))
    {
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
      return false;
    }
    std::copy(format.palette.begin(), format.palette.end(), image->colormap);
  }
  else
    image->storage_class = DirectClass;
  image->matte = row_format.matte;
  // Only a refused header or a failed colormap fails the frame. The answer of DecodeDIBRows is
  // dropped, so a decode that stops early still returns true and the caller goes on to the next
  // chunk.
  if (!CheckImageHeader(image, 0, 1, "NegativeOrZeroImageSize", exception))
    return false;
  (void)DecodeDIBRows(image, row_format, layout, data, exception);
  return true;
}
} // namespace

bool IsAVI(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && std::memcmp(magic, "RIFF", 4) == 0;
}

// Walks the chunks in file order. "RIFF" and "LIST" are entered by reading just their type;
// "avih", "strh" and "strf" fill the state that the frame chunks need, so they must come before
// the frames; each usable "00db" or "00dc" becomes one image of the list. Problems with a single
// chunk are mostly recorded and stepped over, and the frames already decoded are returned.
Image *ReadAVIImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  std::uint32_t main_width = 0, main_height = 0;
  // Tells whether the latest "strh" was for video, so that the "strf" of a sound stream is not
  // taken for a bitmap header.
  bool video_stream = false;
  AVIVideoFormat format;
  unsigned long frames = 0;
  // Declared outside the loop so that its storage is reused from frame to frame.
  std::vector<unsigned char> held;
  for (;;)
  {
    unsigned char id[4];
    // Fewer than four bytes is the usual end of the walk, not an error in itself; whether any
    // frame was found is judged after the loop.
    if (ReadBlob(image, 4, id) != 4)
      break;
    const std::uint32_t size = ReadBlobLSBLong(image);
    if (EOFBlob(image))
      break;
    const std::string name = ChunkText(id);
    Trace(image_info, "AVI cid %.1024s\n", name);
    if (image_info->verbose)
      std::printf("  chunk size %lu\n", static_cast<unsigned long>(size));
    // Taken after the id and size, so it is where the chunk's data begin. With start 100 and size
    // 5, end is 106: five bytes and one of padding.
    const SignedSize start = TellBlob(image);
    // Chunk data are padded to an even length.
    const SignedSize end = start + size + (size & 1);
    if (IsChunk(id, "RIFF") || IsChunk(id, "LIST"))
    {
      // The chunks inside follow the form or list type.
      unsigned char type[4];
      if (ReadBlob(image, 4, type) != 4)
        break;
      Trace(image_info,
            IsChunk(id, "RIFF") ? "  RIFF form type %.1024s\n" : "  List type %.1024s\n",
            ChunkText(type));
      // Only the chunk at the head of the file has its data at offset 8, after the 4-byte id and
      // 4-byte size, so the form of a later "RIFF" is not tested.
      if (start == 8 && IsChunk(id, "RIFF") && !IsChunk(type, "AVI "))
        return FailOtherRIFFForm(image_info, type, image, exception);
      // Skips the seek at the foot of the loop, which would jump over the chunks inside; the next
      // one read is the first of the list.
      continue;
    }
    if (IsChunk(id, "avih"))
    {
      Trace(image_info, "%s", "  AVI header\n");
      std::uint32_t words[14] = {};
      // Reads only words that lie wholly in the chunk, and the rest stay 0. A size of 40 gives ten
      // words, just enough to reach words[9], the height.
      for (unsigned i = 0; i < 14 && 4 * (i + 1) <= size; i++)
        words[i] = ReadBlobLSBLong(image);
      main_width = words[8];
      main_height = words[9];
    }
    else if (IsChunk(id, "strh"))
    {
      Trace(image_info, "%s", "  Stream header\n");
      unsigned char type[4] = {}, handler[4] = {};
      // A shorter header leaves type all zero, which is not "vids", so the stream counts as not
      // video.
      if (size >= 8)
      {
        (void)ReadBlob(image, 4, type);
        (void)ReadBlob(image, 4, handler);
      }
      Trace(image_info, "AVI Test handler: %.1024s\n", ChunkText(handler));
      video_stream = IsChunk(type, "vids");
    }
    else if (IsChunk(id, "strf"))
    {
      Trace(image_info, "%s", "  Stream fcc\n");
      if (video_stream)
      {
        ReadVideoFormat(image, size, &format);
        Trace(image_info, "Video compression: %.1024s\n", ChunkText(format.fourcc));
      }
    }
    else if (IsChunk(id, "00db") || IsChunk(id, "00dc"))
    {
      // Neither this nor an unsupported compression ends the reading: both fall through to the
      // seek at the foot of the loop and the next chunk is tried.
      if (!format.present)
        ThrowException(exception, CorruptImageWarning, "NotAnAVIImageFile", image->filename);
      else if (!SupportedCompression(format))
        ThrowFormatted(exception, CorruptImageError, "AVI compression ", ChunkText(format.fourcc),
                       image);
      else
      {
        const unsigned bits = format.bits;
        if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
          return FailReader(exception, CorruptImageError, "NotAnAVIImageFile", image);
        // The frame size of the stream format, else of the main header.
        const std::int64_t width = format.width != 0 ? format.width : main_width;
        const std::int64_t height =
            format.height != 0 ? (format.height < 0 ? -format.height : format.height) : main_height;
        // The height has lost its sign by now, so what fails here is a negative width, or a size
        // that is 0 in both headers.
        if (width <= 0 || height <= 0)
          return FailReader(exception, CorruptImageError, "NegativeOrZeroImageSize", image);
        // A plain frame must fill its rows from the chunk's data.
        std::size_t bytes_per_line = 0;
        const bool plain = format.compression == BI_RGB || IsChunk(format.fourcc, "DIB ");
        // At 320x240 and 24 bits a line takes 960 bytes, so a plain frame needs 230400 and a
        // smaller chunk is refused. Run-length frames are exempt, as their data are normally
        // shorter than the rows. The product is taken in 128 bits so that large sizes can't wrap
        // and pass.
        if (!GetDIBBytesPerLine(static_cast<std::uint64_t>(width), bits, &bytes_per_line) ||
            (plain &&
             static_cast<unsigned __int128>(bytes_per_line) * static_cast<std::uint64_t>(height) >
                 size))
        {
          ThrowException(exception, CorruptImageError, "InsufficientImageDataInFile",
                         image->filename);
          // The continue below bypasses the common seek, so the rest of the chunk has to be
          // skipped here.
          if (SeekBlob(image, end, SEEK_SET) < 0)
            break;
          continue;
        }
        // The first frame uses the image allocated at the start; only later ones need a new image
        // in the list.
        if (frames > 0)
        {
          const NextFrameStatus status = AppendNextFrame(image_info, &image, exception);
          if (status == NextFrameStatus::Failed)
            return nullptr;
          if (status == NextFrameStatus::Stop)
            break;
        }
        // Counted before the pixels are read, so that a ping that stops below still counts as
        // having found a frame.
        frames++;
        image->columns = static_cast<unsigned long>(width);
        image->rows = static_cast<unsigned long>(height);
        image->depth = 8;
        image->units = PixelsPerCentimeterResolution;
        // The header gives pixels per metre, so 2835 becomes 28.35 per centimetre, in line with
        // the units set above.
        image->x_resolution = format.x_pixels / 100.0;
        image->y_resolution = format.y_pixels / 100.0;
        // A ping leaves before the pixel data only at the last frame wanted; earlier frames are
        // still decoded.
        if (image_info->ping && IsLastFrameInRange(image_info, image))
          break;
        // The size claimed by the chunk is cut to what GetBlobAvailable reports, with a negative
        // answer taken as 0, so that a false size does not set the size of the buffer.
        const std::size_t length = static_cast<std::size_t>(
            std::min<SignedSize>(size, std::max<SignedSize>(GetBlobAvailable(image), 0)));
        if (GetBlobStreamType(image) != MemoryStream)
          held.resize(length);
        // Use bytes from here on, not held, which is not resized for a memory stream. A null
        // answer is passed to ReadFrame as an empty span.
        const unsigned char *bytes = ReadBlobRow(image, length, held.data());
        if (!ReadFrame(image, format,
                       std::span<const unsigned char>(bytes, bytes != nullptr ? length : 0),
                       exception))
          return AbortReader(image);
        if (IsLastFrameInRange(image_info, image))
          break;
      }
    }
    else if (!IsChunk(id, "idx1") && !IsChunk(id, "JUNK") && !IsChunk(id, "strn") &&
             !IsChunk(id, "vedt"))
      ThrowFormatted(exception, CorruptImageWarning, "AVI chunk ", name, image);
    // Goes to the chunk's end however much of it was read, which is why the branches above may
    // stop early. A failed seek ends the walk and keeps the frames found.
    if (SeekBlob(image, end, SEEK_SET) < 0)
      break;
  }
  if (frames == 0)
  {
    // Keeps an earlier reason of the same weight, such as an unsupported
    // compression.
    ThrowException(exception, CorruptImageError, "NotAnAVIImageFile", image->filename);
    return AbortReader(image);
  }
  return CloseReader(image);
}

namespace
{
// Both functions below hand over this same array, so that what is registered is also what is
// removed.
const FormatRow format_rows[] = {
    {.tag = "AVI",
     .description = "Microsoft Audio/Visual Interleaved",
     .decoder = ReadAVIImage,
     .magic = IsAVI},
};
} // namespace

void RegisterAVIImage()
{
  RegisterFormatRows("AVI", format_rows);
}

void UnregisterAVIImage()
{
  UnregisterFormatRows(format_rows);
}
