// What the PNG decoder (png.cpp) shares with its own reading of the image
// data (png_image_data.cpp): the working state of one decode, the row layout
// and the row conversion.
#ifndef CODERS_PNG_READ_H
#define CODERS_PNG_READ_H

#include <cstddef>
#include <cstdint>

#include <png.h>

#include "coders/coder_frame.h"
#include "coders/png_private.h"
#include "quarle/image.h"

#define LogPNG(...) LogEvent(CoderEvent, kPNGModule, "unknown", __LINE__, __VA_ARGS__)

// Working state of one decode, kept off the frames a long jump crosses.
struct PNGReadState
{
  png_structp png;
  png_infop info;
  png_infop end_info;
  unsigned char *pixels;  // libpng rows: one, or all of them when interlaced
  unsigned char *quantum; // one row of indexes and alphas
  Image *image;           // whose blob libpng reads
  RowWriter *writer;      // the door of the rows libpng reads into the pixels
  std::size_t released;   // leading bytes of a file area given back so far
  // The image data read by the decoder itself (DecodePNGImageData): libpng is
  // shown a stand-in IDAT chunk holding an empty zlib stream in place of the
  // run of IDAT chunks at [run_start, run_end) of the blob, and goes on with
  // the chunks after the run.
  bool fast_allowed; // this attempt may read the image data itself
  bool substitute;   // the stand-in replaces the run
  bool retry;        // the attempt gave up: read again with libpng alone
  std::size_t run_start, run_end;
  // The run's compressed bytes, its chunks that hold some, and where the data
  // of the last of these starts.
  std::size_t run_bytes, run_pieces, run_single;
  std::size_t served; // stand-in bytes given to libpng so far
  unsigned char standin[20];
  unsigned char *block; // rows of the image data being unfiltered
};

// What the conversion of one libpng row needs to know.
struct PNGRowLayout
{
  int color_type;
  int bit_depth;
  bool has_trns;
  unsigned int trns_count;    // palette tRNS entries
  const png_byte *trns_alpha; // palette tRNS alphas
  // The transparent colour's samples at the file's bit depth: a pixel is
  // keyed out when its samples, before any reduction, equal these.
  unsigned int trns_red, trns_green, trns_blue, trns_gray;
};

// The road setting in force (SetPNGReadRoute), and counting a datastream
// whose image data a road has read.
PNGReadRoute GetPNGReadRoute();
void CountPNGRead(PNGReadRoute route);

// Hands the blocks of a file area the decoder has passed back to the system.
void ReleasePNGPagesBefore(PNGReadState *state, std::size_t position);
// Whether the bytes [at, at + count) of the blob are in its memory; a file
// area brings them in.
bool HoldPNGBytes(PNGReadState *state, std::size_t at, std::size_t count);
// Frees the rows of the image data being unfiltered.
void ReleasePNGBlock(PNGReadState *state);
// Turns one libpng row into pixels. PseudoClass rows give indexes (the
// colormap rule applies) and colours from the colormap; the transparent colour
// or the palette alphas of a tRNS chunk set the opacity.
void StorePNGRow(Image *image, const PNGRowLayout &layout, const unsigned char *p,
                 unsigned char *quantum, PixelPacket *q, IndexPacket *indexes,
                 ExceptionInfo *exception);

// The datastreams whose image data the decoder reads itself: 8-bit gray,
// gray with alpha, RGB and RGBA, not interlaced, with the base filter method.
// Samples per pixel, or 0 for every other kind.
unsigned int PNGFastChannels(std::uint32_t width, std::uint32_t height, int bit_depth,
                             int color_type, int interlace, int compression, int filter);

// Looks in a datastream held in memory, from the blob's position, for its
// run of IDAT chunks, reading the chunk headers a stretch of the file at a
// time. For a read (ping false), also for what the decoder may read itself:
// a header of a kind PNGFastChannels takes and a run of whole IDAT chunks,
// none longer than libpng accepts without a warning. Sets up the stand-in
// chunk and answers whether substituting is possible.
bool FindPNGImageData(PNGReadState *state, bool ping);

// How the decoder's own reading of the image data ended.
enum class PNGDataEnd
{
  kRead,      // every row is stored
  kReadAgain, // nothing recorded: read the datastream again with libpng alone
  kShort,     // the image data ended before the last row, where libpng
              // reports "Not enough image data"
};

// Reads the run of IDAT chunks from the blob's memory into the image's
// pixels, with a few rows of memory beside them: each chunk's CRC checked,
// the rows inflated, unfiltered and stored as the libpng path stores them.
// Once the rows are complete it inflates no further: a stream that runs on
// past them is only checked to the end of the run, with libpng's warning
// "Too much image data" when more rows follow. kShort when the data ends
// before the last row; kReadAgain at anything else libpng would report or
// treat otherwise (a CRC error, a zlib error, a stream that leaves data in
// the run, an unknown filter, a row the pixels refuse).
PNGDataEnd DecodePNGImageData(PNGReadState *state, const PNGRowLayout &layout,
                              unsigned int channels, ExceptionInfo *exception);

#endif
