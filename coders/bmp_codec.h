// The device-independent bitmap codec shared by the BMP, DIB, icon and AVI
// coders: the readers and writers of those modules, the conversion of one
// stored row to pixels and back, and the BI_RLE8/BI_RLE4 run-length coding.
#ifndef CODERS_BMP_CODEC_H
#define CODERS_BMP_CODEC_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarle/image.h"

// True when the bytes begin with a bitmap or OS/2 bitmap-array type ("BA",
// "BM", "IC", "PI", "CI", "CP", case ignored).
bool IsBMP(const unsigned char *magic, const std::size_t length);
// True when the bytes begin with the low half of the 40-byte header size.
bool IsDIB(const unsigned char *magic, const std::size_t length);
// True when the bytes begin with "RIFF".
bool IsAVI(const unsigned char *magic, const std::size_t length);

// Decodes every bitmap of a BMP file or OS/2 bitmap array: the first frame of
// a new list, or null with the reason in exception.
Image *ReadBMPImage(const ImageInfo *image_info, ExceptionInfo *exception);
// Encodes image as BMP version 4 ("BMP"), 3 ("BMP3") or 2 ("BMP2") after the
// options' format tag; true on success, false with the reason in the image's
// exception record.
bool WriteBMPImage(const ImageInfo *image_info, Image *image);
// Decodes a packed bitmap (info header, colour table, rows); the image or null
// with the reason in exception.
Image *ReadDIBImage(const ImageInfo *image_info, ExceptionInfo *exception);
// Encodes image as a packed bitmap; true on success, false with the reason in
// the image's exception record.
bool WriteDIBImage(const ImageInfo *image_info, Image *image);
// Decodes every entry of an icon or cursor file, one frame each; null with the
// reason in exception.
Image *ReadICONImage(const ImageInfo *image_info, ExceptionInfo *exception);
// Decodes the uncompressed and run-length video frames of an AVI file, one
// frame each; null with the reason in exception.
Image *ReadAVIImage(const ImageInfo *image_info, ExceptionInfo *exception);

// Bitmap compression codes.
inline constexpr std::uint32_t BI_RGB = 0;
inline constexpr std::uint32_t BI_RLE8 = 1;
inline constexpr std::uint32_t BI_RLE4 = 2;
inline constexpr std::uint32_t BI_BITFIELDS = 3;

// The fields of a bitmap info header that the readers use.
struct DIBInfo
{
  std::uint32_t size = 0;
  std::int64_t width = 0, height = 0;
  unsigned planes = 0, bits_per_pixel = 0;
  std::uint32_t compression = 0, number_colors = 0;
  std::uint32_t x_pixels = 0, y_pixels = 0;
  std::uint32_t red_mask = 0, green_mask = 0, blue_mask = 0, alpha_mask = 0;
};

// Reads an info header from its size word on: the OS/2 12-byte header, the
// 40-byte header (and the three masks that follow it for BI_BITFIELDS), and
// the larger headers with their masks and, from V4 and V5, the image's
// primaries, gamma and rendering intent. False with *reason for a size below
// 40 other than 12.
bool ReadDIBInfoHeader(Image *image, DIBInfo *info, const char **reason);

// The header checks before anything is allocated, in order: size, run-length
// direction, planes, bit count, colour count, compression and its pairing with
// the bit count. The reason tag of the first that fails, or null.
const char *ValidateDIBInfoHeader(const DIBInfo &info);

struct DIBRowFormat;

// Where the rows of a bitmap lie and how they are coded.
struct DIBRowLayout
{
  // Columns and rows as stored; the image may keep fewer (the top left).
  std::uint64_t columns = 0, rows = 0;
  std::size_t bytes_per_line = 0;
  std::uint32_t compression = 0;
  bool top_down = false;
  // 32-bit rows whose alpha bytes are all 0 hold no alpha: opaque.
  bool zero_alpha_is_opaque = false;
};

// Decodes the rows of a bitmap held in data (plain rows, or run-length codes)
// into the image with the row progress of the frame. False when the rows
// stopped early: "UnexpectedEndOfFile" is recorded when the data ended first,
// the pixel cache's reason when it refused a row.
bool DecodeDIBRows(Image *image, const DIBRowFormat &format, const DIBRowLayout &layout,
                   std::span<const unsigned char> data, ExceptionInfo *exception);

// DecodeDIBRows on the blob's data from its position: the plain rows, or the
// run-length codes up to the end of the blob.
bool ReadDIBRows(Image *image, const DIBRowFormat &format, const DIBRowLayout &layout,
                 ExceptionInfo *exception);

// ((columns * bits + 31) / 32) * 4: the bytes of one stored row, padded to 32
// bits; false when it does not fit.
bool GetDIBBytesPerLine(std::uint64_t columns, unsigned bits, std::size_t *bytes_per_line);

// One colour channel of a 16- or 32-bit pixel word: its mask, the position of
// its lowest bit and its width in bits (the run of set bits from the mask's
// highest bit down; 0 for an empty mask).
struct DIBChannel
{
  std::uint32_t mask = 0;
  unsigned low = 0, width = 0;
};
DIBChannel MakeDIBChannel(std::uint32_t mask);

// How the pixels of one stored row are laid out.
struct DIBRowFormat
{
  // 1, 4 or 8 (colormap indexes; run-length rows are 8), 16, 24 or 32.
  unsigned bits = 8;
  // The channels of 16- and 32-bit words; alpha is used only when matte.
  DIBChannel red, green, blue, alpha;
  // Narrow channels widen by repeating their bits (a full 5-bit value is 255),
  // else by a plain shift (a full 5-bit value is 248).
  bool replicate = true;
  bool matte = false;
};

// The 5-5-5 (or, with a non-zero red mask, 5-6-5) channels of a 16-bit DIB.
DIBRowFormat MakeSixteenBitFormat(bool five_six_five);
// Blue, green, red and alpha bytes of a 32-bit DIB.
DIBRowFormat MakeThirtyTwoBitFormat(bool matte);

// The row layout of a bitmap from its header; run-length rows hold one index
// per byte. 16- and 32-bit words take the header's masks under BI_BITFIELDS
// and the default ones (5-5-5; blue, green, red bytes) otherwise. The fourth
// byte of a 32-bit word is alpha only where a mask says so: under a non-zero
// alpha mask of the header, or, for BI_RGB when rgb_alpha (a packed bitmap,
// whose writers keep alpha there), at 0xFF000000 (the readers take it as
// padding when every pixel's is 0, see DIBRowLayout). Three masks without an
// alpha mask leave the fourth byte padding.
DIBRowFormat MakeDIBRowFormat(const DIBInfo &info, bool rgb_alpha);

// Converts the first columns pixels of one stored row into q (and, for index
// rows, indexes when not null) by format. Indexes at or past the image's
// colour count follow the colormap rule. The row holds at least the bytes of
// columns pixels. Alpha becomes opacity (255 - alpha).
void ImportDIBRow(const DIBRowFormat &format, std::span<const unsigned char> row,
                  unsigned long columns, const Image *image, PixelPacket *q, IndexPacket *indexes,
                  ExceptionInfo *exception);

// Stores one row of pixels at bits 1, 4, 8 (indexes), 24 (blue, green, red) or
// 32 (and alpha = 255 - opacity) into row, whose padding is zeroed.
void ExportDIBRow(unsigned bits, const PixelPacket *p, const IndexPacket *indexes,
                  unsigned long columns, std::span<unsigned char> row);

// Decodes BI_RLE8 or BI_RLE4 data row by row, bottom row of the file first.
// Output stays inside each row; the data are never read past their end.
class DIBRunLengthDecoder
{
public:
  DIBRunLengthDecoder(std::span<const unsigned char> data, bool four_bit)
      : data_(data), four_bit_(four_bit)
  {
  }
  // Fills row with the next stored row, one colormap index per byte; what the
  // data leave unset is 0.
  void DecodeRow(std::span<unsigned char> row);
  // True when the data ended before the end-of-bitmap code or the last row.
  bool truncated() const { return truncated_; }

private:
  int Next();
  std::span<const unsigned char> data_;
  std::size_t position_ = 0;
  std::uint64_t x_ = 0, skip_rows_ = 0;
  bool four_bit_, ended_ = false, truncated_ = false;
};

// Appends one row of indexes as BI_RLE8 runs of equal bytes (count, value; at
// most 255 each) and the end-of-line code 00 00. The end of the bitmap is the
// caller's 00 01.
void EncodeDIBRunLengthRow(std::span<const unsigned char> row, std::vector<unsigned char> &output);

// Pixels per metre of the image's resolution for the header, 2925 (about 75
// per inch) when the image has no resolution units.
std::uint32_t GetDIBPixelsPerMetre(const Image *image, double resolution);

// Reads the image's colour count of table entries (blue, green, red and, for
// entries of 4 bytes, an unused byte) into its colormap; false when the data
// end first.
bool ReadDIBColorTable(Image *image, std::size_t entry_size);

// Writes a colour table of entries entries from the image's colormap, zero
// entries after its last colour.
void WriteDIBColorTable(Image *image, std::uint32_t entries, std::size_t entry_size);

// Encodes the image's indexes, bottom row first, as BI_RLE8 codes ending in
// the end-of-bitmap code 00 01, with the row progress of the frame. False when
// a row could not be had or the hook stopped: the reason is recorded and the
// blob closed (the encoder failure protocol).
bool EncodeDIBRunLengthRows(Image *image, std::vector<unsigned char> &output);

// Writes the image's rows, bottom row first, at bits 1, 4, 8, 24 or 32 (see
// ExportDIBRow), each padded to bytes_per_line. False as
// EncodeDIBRunLengthRows, also when a write fails.
bool WriteDIBRows(Image *image, unsigned bits, std::size_t bytes_per_line);

#endif
