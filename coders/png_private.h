// What the PNG module's reader and writer share: the per-call record, the
// callbacks handed to libpng and the module lock.
#ifndef CODERS_PNG_PRIVATE_H
#define CODERS_PNG_PRIVATE_H

#include <cstdint>
#include <span>

#include <png.h>

#include "coders/format_rows.h"
#include "quarle/image.h"

// Module name of the PNG module's event-log lines.
inline constexpr const char *kPNGModule = "coders/png";

// A box of four longs: left, right, top, bottom.
struct MngBox
{
  long left, right, top, bottom;
};

// The per-call record of every decoder and encoder of the module; allocated
// zero-filled and freed by DestroyNetworkGraphicsInfo.
struct NetworkGraphicsInfo
{
  Image *image;
  RectangleInfo page;
  unsigned int adjoin;
  unsigned int equal_backgrounds, equal_chrms, equal_gammas, equal_palettes, equal_physs,
      equal_srgbs;
  long framing_mode;
  unsigned int have_global_bkgd, have_global_chrm, have_global_gama, have_global_phys,
      have_global_sbit, have_global_srgb;
  unsigned int have_write_global_chrm, have_write_global_gama, have_write_global_plte,
      have_write_global_srgb;
  unsigned int need_fram;
  long object_id;
  long old_framing_mode;
  long image_found;
  long loop_count[256], loop_iteration[256];
  long scenes_found;
  long x_off[256], y_off[256];
  MngBox clip, frame, image_box;
  MngBox object_clip[256];
  unsigned char exists[256], frozen[256], loop_active[256], invisible[256], viewable[256];
  std::int64_t loop_jump[256];
  png_colorp global_plte;
  unsigned char global_sbit[5];
  unsigned char global_trns[256];
  float global_gamma;
  ChromaticityInfo global_chrm;
  long global_srgb_intent;
  unsigned long delay;
  unsigned long global_plte_length, global_trns_length;
  unsigned long global_x_pixels_per_unit, global_y_pixels_per_unit;
  unsigned long mng_width, mng_height;
  unsigned long ticks_per_second;
  unsigned int is_palette;
  unsigned long global_phys_unit_type;
  unsigned int basi_warning, clon_warning, dhdr_warning, jhdr_warning, magn_warning, past_warning,
      phyg_warning, phys_warning, sbit_warning, show_warning;
  unsigned long mng_type;
  unsigned int write_mng;
  unsigned int write_png8, write_png24, write_png32;
  std::uint16_t magn_mb, magn_ml, magn_mr, magn_mt, magn_mx, magn_my, magn_methx, magn_methy;
  PixelPacket mng_global_bkgd;
};

// A zero-filled record for image, or null when memory runs out.
NetworkGraphicsInfo *AllocateNetworkGraphicsInfo(Image *image);
// Frees the record (objects 1 to 255 discarded, the global PLTE freed) when
// *have_record is set, and clears the flag.
void DestroyNetworkGraphicsInfo(NetworkGraphicsInfo *mng_info, bool *have_record);
// Forgets object id (1 to 255) unless it is frozen; other ids are left alone.
void DiscardNetworkGraphicsObject(NetworkGraphicsInfo *mng_info, int id);

// libpng callbacks: the error and io pointers are the image.
void HandlePNGError(png_structp png, png_const_charp message);
void HandlePNGWarning(png_structp png, png_const_charp message);
png_voidp AllocatePNGMemory(png_structp png, png_alloc_size_t size);
void FreePNGMemory(png_structp png, png_voidp pointer);

// Reduces the image to a palette of at most 256 colours; false with the
// reason in the image's record.
bool ReducePNGColors(Image *image, bool dither);

// The module lock that serialises every use of libpng.
void LockPNGModule();
void UnlockPNGModule();

// The roads by which the PNG decoder reads the image data of a datastream.
// It reads that of a plain 8-bit datastream held in memory itself (see
// PNGFastChannels), inflated in one call where the rows fit in the pixels'
// memory or in a few hundred kilobytes, else a window of rows at a time with
// ISA-L; libpng reads every other datastream, and any the decoder's own
// reading gives up on (read again from its start). Every road gives the same
// image, attributes and errors.
enum class PNGReadRoute
{
  Automatic,    // the road that applies, as above (the default setting)
  Libpng,       // libpng reads the whole datastream
  WholeInflate, // the decoder's own reading, inflated in one call
  RowWindows,   // the decoder's own reading, a window of rows at a time
};

// The one setting of the road, for tests and benchmarks that compare them:
// Libpng sends every datastream to libpng, RowWindows keeps the decoder's
// own reading to windows of rows, and WholeInflate is Automatic (a datastream
// whose rows do not fit is still read in windows). Answers the previous
// setting; while other threads read PNG files it changes their road too.
PNGReadRoute SetPNGReadRoute(PNGReadRoute route);
// Sets the road while it lives and puts the previous setting back after.
class PNGReadRouteScope
{
public:
  explicit PNGReadRouteScope(PNGReadRoute route) : previous_(SetPNGReadRoute(route)) {}
  ~PNGReadRouteScope() { SetPNGReadRoute(previous_); }
  PNGReadRouteScope(const PNGReadRouteScope &) = delete;
  PNGReadRouteScope &operator=(const PNGReadRouteScope &) = delete;

private:
  PNGReadRoute previous_;
};
// How many datastreams the road (Libpng, WholeInflate or RowWindows) has
// read all the image data of since the start; 0 for Automatic.
unsigned long GetPNGReadRouteCount(PNGReadRoute route);

// Whether the PNG encoder deflates the filtered rows of a datastream in one
// call with libdeflate when the memory limit leaves room for all of them and
// their compressed form and a sample of them deflates smaller so (the
// default), instead of handing the rows to libpng and zlib, and how many
// datastreams it has written so. Both give the same chunks, the same filtered
// rows and the same errors; the libdeflate stream is no larger. Switching is
// for comparing them.
void SetPNGWholeStreamDeflate(bool enabled);
unsigned long GetPNGWholeStreamDeflates();

// Decodes one PNG datastream whose signature was read into mng_info->image:
// the image (columns 0 after a libpng error), or null after an allocation
// failure, which destroyed the image.
Image *ReadOnePNGImage(NetworkGraphicsInfo *mng_info, const ImageInfo *image_info,
                       ExceptionInfo *exception);
// Writes one datastream of mng_info->image; true, or false with the reason in
// the image's record.
bool WriteOnePNGImage(NetworkGraphicsInfo *mng_info, const ImageInfo *image_info, Image *image);
// The encoder of PNG, PNG8, PNG24 and PNG32: true, or false with the reason in
// the image's record.
bool WritePNGImage(const ImageInfo *image_info, Image *image);

// True when every colormap entry (PseudoClass) or every pixel is gray.
bool PNGImageIsGray(Image *image);
// True when both images have colormaps with the same entries in the same order.
bool PNGPalettesAreEqual(const Image *a, const Image *b);

// Chunk writing shared by the MNG and JNG writers. WritePNGLong writes a
// 32-bit big-endian value to the image's blob and answers whether all four
// bytes went out; StorePNGLong and StorePNGShort store big-endian values into
// bytes; StorePNGType copies the four type bytes; LogPNGChunk logs the chunk
// when logging is set.
bool WritePNGLong(Image *image, std::uint32_t value);
void StorePNGLong(unsigned char *bytes, std::uint32_t value);
void StorePNGShort(unsigned char *bytes, std::uint16_t value);
void StorePNGType(unsigned char *bytes, const char *type);
void LogPNGChunk(bool logging, const char *type, unsigned long length);
// The 9 pHYs bytes of the image's resolution (pixels per metre, unit 1, or
// as it is without units, unit 0) and the 32 cHRM bytes of a chromaticity
// (white, red, green, blue x and y times 100000).
void StorePNGResolution(const Image *image, unsigned char *data);
void StorePNGChromaticity(const ChromaticityInfo &chromaticity, unsigned char *data);
// Writes one whole chunk (length, type, data, CRC-32 of type and data);
// false when the blob takes fewer bytes.
bool WritePNGChunk(Image *image, const char *type, std::span<const unsigned char> data);
// The 32-bit big-endian value of the four bytes.
std::uint32_t GetPNGLong(const unsigned char *bytes);

// MNG boxes: the four signed values of 16 chunk bytes (each added to the
// previous box's when delta is set); a position pair of 8 bytes likewise;
// the intersection of two boxes.
MngBox ReadMNGBox(const MngBox &previous, bool delta, const unsigned char *bytes);
void ReadMNGPair(long *x, long *y, bool delta, const unsigned char *bytes);
MngBox IntersectMNGBox(const MngBox &a, const MngBox &b);
// Keeps the parameters of a MAGN chunk of length bytes, recording the
// "once" messages in the record's image.
void ReadMNGMagnification(NetworkGraphicsInfo *mng_info, std::span<const unsigned char> data);
// Magnifies (by the last MAGN) and clips the record's image, which may be
// replaced in its list. False, with the reason in exception and the list
// destroyed, when no image could be made.
bool MagnifyAndClipMNGObject(NetworkGraphicsInfo *mng_info, ExceptionInfo *exception);

// Decodes one JNG datastream (its signature read, or inside an MNG from its
// JHDR) into mng_info->image, appending a frame first when that one has
// pixels: the image, or null with the reason in exception and the list
// destroyed.
Image *ReadOneJNGImage(NetworkGraphicsInfo *mng_info, const ImageInfo *image_info,
                       ExceptionInfo *exception);
// Writes JHDR to IEND of the image to its blob; true, or false with the
// reason in the image's record.
bool WriteOneJNGImage(NetworkGraphicsInfo *mng_info, const ImageInfo *image_info, Image *image);

// The FRAM chunks WriteOnePNGImage writes around an MNG frame: before the
// image when its delay or framing mode changed, after it for a frame whose
// dispose is Background. False when the blob takes fewer bytes.
bool WriteMNGFramingBefore(NetworkGraphicsInfo *mng_info, Image *image);
bool WriteMNGFramingAfter(NetworkGraphicsInfo *mng_info, Image *image);

// The encoder of MNG: true, or false with the reason in the image's record.
bool WriteMNGImage(const ImageInfo *image_info, Image *image);

// The registration rows of MNG and JNG; version is the libpng version text.
FormatRow MNGFormatRow(const char *version);
FormatRow JNGFormatRow();

#endif
