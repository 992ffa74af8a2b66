// CompuServe GIF coder: reader and writer of single and animated GIF files
// with their own LZW decoder and encoder.
#include "coders/gif_codec.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/raster_common.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/format.h"
#include "quarle/list.h"
#include "quarle/quantize.h"
#include "quarle/utility.h"

namespace
{
// LZW codes are at most 12 bits wide.
constexpr int kMaximumCodes = 4096;
// The encoder's hash table: a prime a little above the code count.
constexpr int kHashSize = 5003;
// A GIF data sub-block holds at most 255 bytes; the encoder fills 254.
constexpr std::size_t kPacketSize = 254;

// The rows of a frame in the order they are stored: top to bottom, or the
// four interlace passes (every 8th row from 0, every 8th from 4, every 4th
// from 2, every 2nd from 1).
std::vector<unsigned long> StoredRowOrder(unsigned long rows, bool interlaced)
{
  std::vector<unsigned long> order;
  order.reserve(rows);
  if (!interlaced)
  {
    for (unsigned long y = 0; y < rows; y++)
      order.push_back(y);
    return order;
  }
  static const unsigned long kStart[4] = {0, 4, 2, 1};
  static const unsigned long kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; pass++)
    for (unsigned long y = kStart[pass]; y < rows; y += kStep[pass])
      order.push_back(y);
  return order;
}

// Reads one data sub-block (a count byte and that many bytes) into data;
// returns the bytes read: 0 for the terminator block or at the end of data.
std::size_t ReadGIFDataBlock(Image *image, unsigned char *data)
{
  const int count = ReadBlobByte(image);
  if (count <= 0)
    return 0;
  return ReadBlob(image, static_cast<std::size_t>(count), data);
}

// Skips data sub-blocks up to and including the terminator.
void SkipGIFDataBlocks(Image *image)
{
  unsigned char data[256];
  while (ReadGIFDataBlock(image, data) != 0)
  {
  }
}

// Decodes one frame's LZW data into the image; the pixel whose index is
// transparent_index is transparent. True when every row was decoded;
// otherwise false with the reason in exception, which also receives the
// colormap indexes out of range.
bool DecodeGIFImage(Image *image, long transparent_index, ExceptionInfo *exception)
{
  const int data_size = ReadBlobByte(image);
  if (data_size < 0 || data_size > 8)
  {
    ThrowException(exception, CorruptImageError, "CorruptGIFImage", image->filename);
    return false;
  }
  // Zero-filled, so that codes no entry was made for read defined values.
  std::vector<std::uint16_t> prefix(kMaximumCodes, 0);
  std::vector<unsigned char> suffix(kMaximumCodes, 0);
  // The longest string is 4096 bytes; one more for the repeated first byte.
  std::array<unsigned char, kMaximumCodes + 2> stack{};
  const int clear = 1 << data_size;
  const int end_of_information = clear + 1;
  int available = clear + 2;
  int code_size = data_size + 1;
  int code_mask = (1 << code_size) - 1;
  int old_code = -1;
  int first = 0;
  for (int code = 0; code < clear; code++)
    suffix[code] = static_cast<unsigned char>(code);

  unsigned char packet[256];
  std::size_t count = 0;
  const unsigned char *c = packet;
  std::uint32_t datum = 0;
  int bits = 0;
  std::size_t top = 0;
  bool ended = false;

  const std::vector<unsigned long> order =
      StoredRowOrder(image->rows, image->interlace == PlaneInterlace);
  unsigned long done = 0;
  for (const unsigned long y : order)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
    if (q == nullptr)
    {
      // The pixel cache says why it refused the row: the data are not at
      // fault.
      if (image->exception.severity >= ErrorException)
      {
        ThrowException(exception, image->exception.severity, image->exception.reason,
                       image->exception.description);
        return false;
      }
      break;
    }
    IndexPacket *indexes = GetIndexes(image);
    unsigned long x = 0;
    while (x < image->columns)
    {
      if (top == 0)
      {
        if (ended)
          break;
        if (bits < code_size)
        {
          if (count == 0)
          {
            count = ReadGIFDataBlock(image, packet);
            if (count == 0)
            {
              ended = true;
              break;
            }
            c = packet;
          }
          datum |= static_cast<std::uint32_t>(*c++) << bits;
          bits += 8;
          count--;
          continue;
        }
        int code = static_cast<int>(datum & static_cast<std::uint32_t>(code_mask));
        datum >>= code_size;
        bits -= code_size;
        if (code > available || code == end_of_information)
        {
          ended = true;
          break;
        }
        if (code == clear)
        {
          code_size = data_size + 1;
          code_mask = (1 << code_size) - 1;
          available = clear + 2;
          old_code = -1;
          continue;
        }
        if (old_code == -1)
        {
          stack[top++] = suffix[code];
          old_code = code;
          first = code;
          continue;
        }
        const int in_code = code;
        if (code >= available)
        {
          stack[top++] = static_cast<unsigned char>(first);
          code = old_code;
        }
        // Prefixes always name smaller codes, so the walk ends below clear.
        while (code >= clear && top < stack.size() - 1)
        {
          stack[top++] = suffix[code];
          code = prefix[code];
        }
        first = suffix[code];
        // The table is full: a further code without a clear code is corrupt.
        if (available >= kMaximumCodes)
        {
          ended = true;
          top = 0;
          break;
        }
        stack[top++] = static_cast<unsigned char>(first);
        prefix[available] = static_cast<std::uint16_t>(old_code);
        suffix[available] = static_cast<unsigned char>(first);
        available++;
        if ((available & code_mask) == 0 && available < kMaximumCodes)
        {
          code_size++;
          code_mask += available;
        }
        old_code = in_code;
      }
      const IndexPacket index = ConstrainColormapIndex(image, stack[--top], exception);
      indexes[x] = index;
      q[x] = image->colormap[index];
      q[x].opacity = index == transparent_index ? TransparentOpacity : OpaqueOpacity;
      x++;
    }
    if (x < image->columns)
      break;
    if (!SyncImagePixels(image))
      break;
    if (!ReportRowProgress(image, LoadImageTag, static_cast<long>(done), exception))
      break;
    done++;
  }
  if (done < image->rows)
  {
    ThrowException(exception, CorruptImageError, "CorruptGIFImage", image->filename);
    return false;
  }
  return true;
}

// The bit packer of the encoder: codes least significant bit first, bytes
// gathered into sub-blocks of 254 bytes.
class CodeWriter
{
public:
  explicit CodeWriter(Image *image) : image_(image) {}

  void Put(unsigned code, int width)
  {
    accumulator_ |= static_cast<std::uint64_t>(code) << bits_;
    bits_ += width;
    while (bits_ >= 8)
    {
      packet_[length_++] = static_cast<unsigned char>(accumulator_ & 0xff);
      accumulator_ >>= 8;
      bits_ -= 8;
      if (length_ >= kPacketSize)
        FlushPacket();
    }
  }

  // The remaining bits as one byte, then the last sub-block.
  void Finish()
  {
    if (bits_ > 0)
    {
      packet_[length_++] = static_cast<unsigned char>(accumulator_ & 0xff);
      accumulator_ = 0;
      bits_ = 0;
      if (length_ >= kPacketSize)
        FlushPacket();
    }
    FlushPacket();
  }

private:
  void FlushPacket()
  {
    if (length_ == 0)
      return;
    WriteBlobByte(image_, static_cast<long>(length_));
    WriteBlob(image_, length_, packet_);
    length_ = 0;
  }

  Image *image_;
  std::uint64_t accumulator_ = 0;
  int bits_ = 0;
  unsigned char packet_[256] = {};
  std::size_t length_ = 0;
};

// Writes one frame's LZW data as sub-blocks (without the final zero count),
// starting with codes initial_width bits wide, rows in interlace order when
// interlaced; false when a row cannot be read or the progress hook asks to
// stop, the reason recorded and the blob closed.
bool EncodeGIFImage(const ImageInfo *image_info, Image *image, int initial_width, bool interlaced)
{
  const bool compress = image_info->compression != NoCompression;
  std::vector<std::uint16_t> hash_code(kHashSize, 0);
  std::vector<std::uint16_t> hash_prefix(kHashSize, 0);
  std::vector<unsigned char> hash_suffix(kHashSize, 0);
  const int clear = 1 << (initial_width - 1);
  const int end_of_information = clear + 1;
  int free_code = clear + 2;
  int width = initial_width;
  int maximum = (1 << width) - 1;
  bool clearing = false;
  CodeWriter writer(image);
  auto output = [&](int code)
  {
    writer.Put(static_cast<unsigned>(code), width);
    if (clearing)
    {
      width = initial_width;
      maximum = (1 << width) - 1;
      clearing = false;
    }
    else if (free_code > maximum)
    {
      width++;
      // No 13-bit codes: at 12 bits the table fills up to 4096 entries.
      maximum = width == 12 ? kMaximumCodes : (1 << width) - 1;
    }
  };
  output(clear);

  const std::vector<unsigned long> order = StoredRowOrder(image->rows, interlaced);
  int waiting = -1;
  unsigned long done = 0;
  for (const unsigned long y : order)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &image->exception);
    const IndexPacket *indexes = p != nullptr ? GetIndexes(image) : nullptr;
    if (indexes == nullptr)
      return ThrowWriterStop(image, WriterStop::UnreadableRow);
    for (unsigned long x = 0; x < image->columns; x++)
    {
      const int index = indexes[x];
      if (waiting < 0)
      {
        waiting = index;
        continue;
      }
      int slot = 0;
      if (compress)
      {
        slot = index * 16 + waiting;
        if (slot >= kHashSize)
          slot -= kHashSize;
        if (hash_code[slot] != 0)
        {
          const int step = slot == 0 ? 1 : kHashSize - slot;
          bool found = false;
          while (hash_code[slot] != 0)
          {
            if (hash_prefix[slot] == waiting && hash_suffix[slot] == index)
            {
              found = true;
              break;
            }
            slot -= step;
            if (slot < 0)
              slot += kHashSize;
          }
          if (found)
          {
            waiting = hash_code[slot];
            continue;
          }
        }
      }
      output(waiting);
      if (free_code < kMaximumCodes)
      {
        if (compress)
        {
          hash_code[slot] = static_cast<std::uint16_t>(free_code);
          hash_prefix[slot] = static_cast<std::uint16_t>(waiting);
          hash_suffix[slot] = static_cast<unsigned char>(index);
        }
        free_code++;
      }
      else
      {
        std::fill(hash_code.begin(), hash_code.end(), 0);
        free_code = clear + 2;
        clearing = true;
        output(clear);
      }
      waiting = index;
    }
    if (!ReportRowProgress(image, SaveImageTag, static_cast<long>(done), &image->exception))
      return ThrowWriterStop(image, WriterStop::Cancelled);
    done++;
  }
  if (waiting >= 0)
    output(waiting);
  output(end_of_information);
  writer.Finish();
  return true;
}

// Stores a frame's disposal; values the library has no name for stay undefined.
DisposeType DisposeFromFile(int value)
{
  return value >= 0 && value <= PreviousDispose ? static_cast<DisposeType>(value)
                                                : UndefinedDispose;
}
} // namespace

bool IsGIF(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 4 && LocaleNCompare(text, "GIF8", 4) == 0;
}

Image *ReadGIFImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return ThrowReaderException(exception, FileOpenError, "UnableToOpenFile", image);
  char magic[7] = {};
  if (ReadBlob(image, 6, magic) != 6 ||
      (LocaleNCompare(magic, "GIF87", 5) != 0 && LocaleNCompare(magic, "GIF89", 5) != 0))
    return ThrowReaderException(exception, CorruptImageError, "NotAGIFImageFile", image);
  const unsigned long page_width = ReadBlobLSBShort(image);
  const unsigned long page_height = ReadBlobLSBShort(image);
  const int screen_flags = ReadBlobByte(image);
  const int background_index = ReadBlobByte(image);
  (void)ReadBlobByte(image); // aspect ratio
  const unsigned long global_colors = 1UL << ((screen_flags & 0x07) + 1);
  // Zero-filled: a frame without any colour table reads black.
  std::vector<unsigned char> global_table(3 * std::max(global_colors, 256UL), 0);
  if (screen_flags >= 0 && (screen_flags & 0x80) != 0)
    (void)ReadBlob(image, 3 * global_colors, global_table.data());

  unsigned long delay = 0;
  int dispose = 0;
  unsigned long iterations = 1;
  long transparent_index = -1;
  unsigned long frames = 0;
  unsigned char block[256];
  AttributeBatch comments;
  for (;;)
  {
    const int introducer = ReadBlobByte(image);
    if (introducer < 0 || introducer == ';')
      break;
    if (introducer == '!')
    {
      const int label = ReadBlobByte(image);
      if (label < 0)
        return ThrowReaderException(exception, CorruptImageError, "UnableToReadExtensionBlock",
                                    image);
      if (label == 0xF9)
      {
        unsigned char control[256] = {};
        std::size_t length;
        while ((length = ReadGIFDataBlock(image, block)) != 0)
        {
          std::memset(control, 0, sizeof(control));
          std::memcpy(control, block, length);
        }
        dispose = control[0] >> 2;
        delay = control[1] | (static_cast<unsigned long>(control[2]) << 8);
        if ((control[0] & 0x01) != 0)
          transparent_index = control[3];
      }
      else if (label == 0xFE)
      {
        std::string comment;
        std::size_t length;
        while ((length = ReadGIFDataBlock(image, block)) != 0)
          comment.append(reinterpret_cast<const char *>(block), length);
        comments.Append("comment", comment);
      }
      else if (label == 0xFF)
      {
        const std::size_t length = ReadGIFDataBlock(image, block);
        if (length >= 11 &&
            LocaleNCompare(reinterpret_cast<const char *>(block), "NETSCAPE2.0", 11) == 0)
        {
          std::size_t more;
          std::memset(block, 0, sizeof(block));
          while ((more = ReadGIFDataBlock(image, block)) != 0)
          {
            iterations = block[1] | (static_cast<unsigned long>(block[2]) << 8);
            std::memset(block, 0, sizeof(block));
          }
        }
        else if (length != 0)
          SkipGIFDataBlocks(image);
      }
      else
        SkipGIFDataBlocks(image);
      continue;
    }
    if (introducer != ',')
      continue;
    // Comments read so far go to the frame decoded last (the first before any).
    (void)comments.Store(image);
    if (frames++ > 0)
    {
      const NextFrameStatus status = AppendNextFrame(image_info, &image, exception);
      if (status == NextFrameStatus::Failed)
        return nullptr;
      if (status == NextFrameStatus::Stop)
        break;
    }
    image->page.x = static_cast<long>(ReadBlobLSBShort(image));
    image->page.y = static_cast<long>(ReadBlobLSBShort(image));
    image->columns = ReadBlobLSBShort(image);
    image->rows = ReadBlobLSBShort(image);
    const int flags = ReadBlobByte(image);
    image->page.width = page_width;
    image->page.height = page_height;
    image->depth = 8;
    image->storage_class = PseudoClass;
    image->compression = LZWCompression;
    image->interlace = flags >= 0 && (flags & 0x40) != 0 ? PlaneInterlace : NoInterlace;
    const bool local = flags >= 0 && (flags & 0x80) != 0;
    const unsigned long local_colors = local ? 1UL << ((flags & 0x07) + 1) : 0;
    unsigned long colors = local ? local_colors : global_colors;
    if (transparent_index >= 0 && static_cast<unsigned long>(transparent_index) >= colors)
      colors = static_cast<unsigned long>(transparent_index) + 1;
    image->colors = static_cast<unsigned int>(colors);
    image->delay = delay;
    image->dispose = DisposeFromFile(dispose);
    image->iterations = iterations;
    image->matte = transparent_index >= 0;
    delay = 0;
    dispose = 0;
    iterations = 1;
    // LZW codes of at least 2 bits each stand for at most 4096 pixels: a
    // byte of data holds at most 16384 pixels.
    if (!CheckImageHeader(image, 1, 16384, "NegativeOrZeroImageSize", exception))
      return AbortReader(image);
    if (!AllocateImageColormap(image, colors))
      return ThrowReaderException(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    if (local)
    {
      unsigned char table[3 * 256];
      const std::size_t read = ReadBlob(image, 3 * local_colors, table);
      for (std::size_t i = 0; i < read / 3; i++)
      {
        image->colormap[i].red = table[3 * i];
        image->colormap[i].green = table[3 * i + 1];
        image->colormap[i].blue = table[3 * i + 2];
      }
    }
    else
    {
      for (unsigned long i = 0; i < colors; i++)
      {
        image->colormap[i].red = global_table[3 * i];
        image->colormap[i].green = global_table[3 * i + 1];
        image->colormap[i].blue = global_table[3 * i + 2];
      }
      const unsigned long background =
          std::min(static_cast<unsigned long>(std::max(background_index, 0)), colors - 1);
      image->background_color = image->colormap[background];
    }
    if (image_info->ping && IsLastFrameInRange(image_info, image))
      break;
    if (image_info->ping)
    {
      // A frame that does not decode in full still tells its attributes.
      ExceptionInfo ignored;
      InitializeExceptionInfo(&ignored);
      (void)DecodeGIFImage(image, transparent_index, &ignored);
      DestroyExceptionInfo(&ignored);
    }
    else if (!DecodeGIFImage(image, transparent_index, exception))
      return AbortReader(image);
    if (IsLastFrameInRange(image_info, image))
      break;
  }
  (void)comments.Store(image);
  if (image->columns == 0 || image->rows == 0)
    return ThrowReaderException(exception, CorruptImageError, "NegativeOrZeroImageSize", image);
  return CloseReader(image);
}

namespace
{
bool WriteGIFFrames(const ImageInfo *image_info, Image *image)
{
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return ThrowWriterException(image, FileOpenError, "UnableToOpenFile");
  // The logical screen holds every frame at its page offset.
  unsigned long screen_width = image->columns;
  unsigned long screen_height = image->rows;
  for (const Image *p = image; p != nullptr; p = p->next)
  {
    screen_width =
        std::max(screen_width, static_cast<unsigned long>(std::max(p->page.x, 0L)) + p->columns);
    screen_height =
        std::max(screen_height, static_cast<unsigned long>(std::max(p->page.y, 0L)) + p->rows);
  }
  if (image->page.width != 0 && image->page.height != 0)
  {
    screen_width = image->page.width;
    screen_height = image->page.height;
  }
  // Sizes are 16-bit fields: a larger image cannot be written faithfully.
  for (const Image *p = image; p != nullptr; p = image_info->adjoin ? p->next : nullptr)
    if (p->columns > 65535 || p->rows > 65535 || p->page.x > 65535 || p->page.y > 65535 ||
        p->page.x < 0 || p->page.y < 0)
      return ThrowWriterException(image, ImageError, "WidthOrHeightExceedsLimit");
  screen_width = std::min(screen_width, 65535UL);
  screen_height = std::min(screen_height, 65535UL);

  const bool gif87 = LocaleCompare(image_info->format, "GIF87") == 0;
  if ((GetImageAttribute(image, "comment") == nullptr && !image_info->adjoin && !image->matte) ||
      gif87)
    WriteBlob(image, 6, "GIF87a");
  else
    WriteBlob(image, 6, "GIF89a");
  WriteBlobLSBShort(image, screen_width);
  WriteBlobLSBShort(image, screen_height);

  InterlaceType interlace = image_info->interlace;
  if (image_info->adjoin && image->next != nullptr)
    interlace = NoInterlace;
  long transparent_index = -1;
  std::vector<unsigned char> global_table;
  unsigned long scene = 0;
  WriterFrameEnd end = WriterFrameEnd::Last;
  for (;;)
  {
    if (!WriterColorspaceIsRGB(image))
      return ThrowWriterException(image, ImageError, "UnableToTransformColorspace");
    if (image->storage_class == DirectClass || image->colors > 256)
    {
      QuantizeInfo quantize_info;
      GetQuantizeInfo(&quantize_info);
      quantize_info.number_colors = image->matte ? 255 : 256;
      quantize_info.dither = image_info->dither;
      if (!QuantizeImage(&quantize_info, image))
        return ThrowWriterException(image, ResourceLimitError, "MemoryAllocationFailed");
      if (image->matte && image->colormap != nullptr)
      {
        // One more entry, the background colour, stands for every
        // transparent pixel.
        ResizeMemory(&image->colormap, (image->colors + 1) * sizeof(PixelPacket));
        if (image->colormap == nullptr)
          return ThrowWriterException(image, ResourceLimitError, "MemoryAllocationFailed");
        image->colormap[image->colors] = image->background_color;
        image->colormap[image->colors].opacity = OpaqueOpacity;
        transparent_index = image->colors;
        image->colors++;
        for (unsigned long y = 0; y < image->rows; y++)
        {
          PixelPacket *q = GetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
          if (q == nullptr)
            break;
          IndexPacket *indexes = GetIndexes(image);
          for (unsigned long x = 0; x < image->columns; x++)
            if (q[x].opacity == TransparentOpacity)
              indexes[x] = static_cast<IndexPacket>(transparent_index);
          if (!SyncImagePixels(image))
            break;
        }
      }
    }
    else if (image->matte)
    {
      // The first transparent pixel names the transparent index.
      bool found = false;
      for (unsigned long y = 0; y < image->rows && !found; y++)
      {
        const PixelPacket *p = AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1,
                                                  &image->exception);
        const IndexPacket *indexes = GetIndexes(image);
        if (p == nullptr || indexes == nullptr)
          break;
        for (unsigned long x = 0; x < image->columns; x++)
          if (p[x].opacity == TransparentOpacity)
          {
            transparent_index = indexes[x];
            found = true;
            break;
          }
      }
    }
    if (image->colormap == nullptr || image->colors == 0)
      return ThrowWriterException(image, ImageError, "ImageIsNotColormapped");
    int bits = 1;
    while (bits < 8 && (1UL << bits) < image->colors)
      bits++;
    const unsigned long table_colors = 1UL << bits;
    std::vector<unsigned char> table(3 * table_colors, 0);
    for (unsigned long i = 0; i < std::min<unsigned long>(image->colors, table_colors); i++)
    {
      table[3 * i] = image->colormap[i].red;
      table[3 * i + 1] = image->colormap[i].green;
      table[3 * i + 2] = image->colormap[i].blue;
    }
    if (scene == 0 || !image_info->adjoin)
    {
      WriteBlobByte(image, (bits - 1) | 0xF0);
      const unsigned long bound = std::max(image->colors - 1, 1U);
      unsigned long background = 0;
      while (background < bound &&
             (image->colormap[background].red != image->background_color.red ||
              image->colormap[background].green != image->background_color.green ||
              image->colormap[background].blue != image->background_color.blue))
        background++;
      WriteBlobByte(image, static_cast<long>(background));
      WriteBlobByte(image, 0);
      WriteBlob(image, table.size(), table.data());
      global_table = table;
    }
    // Only a frame with transparency marks its transparent index.
    const bool transparent = image->matte && transparent_index >= 0;
    if (!gif87)
    {
      WriteBlobByte(image, 0x21);
      WriteBlobByte(image, 0xF9);
      WriteBlobByte(image, 0x04);
      WriteBlobByte(image,
                    ((static_cast<long>(image->dispose) & 0x07) << 2) | (transparent ? 1 : 0));
      WriteBlobLSBShort(image, image->delay & 0xffff);
      WriteBlobByte(image, transparent ? transparent_index : 0);
      WriteBlobByte(image, 0x00);
      const ImageAttribute *comment = GetImageAttribute(image, "comment");
      if (comment != nullptr && comment->value != nullptr)
      {
        WriteBlobByte(image, 0x21);
        WriteBlobByte(image, 0xFE);
        const std::size_t length = std::strlen(comment->value);
        for (std::size_t offset = 0; offset < length; offset += 255)
        {
          const std::size_t count = std::min<std::size_t>(255, length - offset);
          WriteBlobByte(image, static_cast<long>(count));
          WriteBlob(image, count, comment->value + offset);
        }
        WriteBlobByte(image, 0x00);
      }
      if (scene == 0 && image->next != nullptr && image_info->adjoin && image->iterations != 1)
      {
        WriteBlobByte(image, 0x21);
        WriteBlobByte(image, 0xFF);
        WriteBlobByte(image, 0x0B);
        WriteBlob(image, 11, "NETSCAPE2.0");
        WriteBlobByte(image, 0x03);
        WriteBlobByte(image, 0x01);
        WriteBlobLSBShort(image, image->iterations & 0xffff);
        WriteBlobByte(image, 0x00);
      }
    }
    WriteBlobByte(image, ',');
    WriteBlobLSBShort(image, static_cast<unsigned long>(image->page.x));
    WriteBlobLSBShort(image, static_cast<unsigned long>(image->page.y));
    WriteBlobLSBShort(image, image->columns);
    WriteBlobLSBShort(image, image->rows);
    const bool interlaced = interlace != NoInterlace && interlace != UndefinedInterlace;
    const std::size_t used = 3 * static_cast<std::size_t>(image->colors);
    const bool same =
        global_table.size() >= used && std::memcmp(table.data(), global_table.data(), used) == 0;
    WriteBlobByte(image, (interlaced ? 0x40 : 0x00) | (same ? 0 : 0x80 | (bits - 1)));
    if (!same)
      WriteBlob(image, table.size(), table.data());
    const int data_size = std::max(bits, 2);
    WriteBlobByte(image, data_size);
    if (!EncodeGIFImage(image_info, image, data_size + 1, interlaced))
      return false;
    WriteBlobByte(image, 0x00);
    end = EndWriterFrame(&image, image_info->adjoin, scene);
    if (end != WriterFrameEnd::Next)
      break;
    scene++;
  }
  // After a stop the file ends well, but without the frames after it.
  WriteBlobByte(image, ';');
  return CloseWriter(image, end);
}
} // namespace

bool WriteGIFImage(const ImageInfo *image_info, Image *image)
{
  // Frames without a colormap of at most 256 entries are quantized, and the
  // transparent entry is added to the colormap: that happens on copies.
  const bool adjoin = image_info->adjoin != 0;
  bool quantize = false;
  for (const Image *p = image; p != nullptr && !quantize; p = adjoin ? p->next : nullptr)
    quantize = p->storage_class == DirectClass || p->colors > 256;
  if (!quantize)
    return WriteGIFFrames(image_info, image);
  Image *copies = CloneWriterFrames(image, adjoin);
  if (copies == nullptr)
    return false;
  const bool status = WriteGIFFrames(image_info, copies);
  DestroyWriterFrames(copies, image);
  return status;
}

namespace
{
const FormatRow format_rows[] = {
    {.tag = "GIF",
     .description = "CompuServe graphics interchange format",
     .decoder = ReadGIFImage,
     .encoder = WriteGIFImage,
     .magic = IsGIF},
    {.tag = "GIF87",
     .description = "CompuServe graphics interchange format",
     .version = "version 87a",
     .decoder = ReadGIFImage,
     .encoder = WriteGIFImage,
     .magic = IsGIF,
     .adjoin = false},
};
} // namespace

void RegisterGIFImage()
{
  RegisterFormatRows("GIF", format_rows);
}

void UnregisterGIFImage()
{
  UnregisterFormatRows(format_rows);
}
