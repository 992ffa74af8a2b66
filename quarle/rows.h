// The one door through which rows are stored into a fresh image's pixel
// cache, for the decoders and the image operations alike: the writer of rows
// (straight into the cache's memory or through the pixel methods), the row
// loops built on it, how such a loop ended and the row progress of coders.
#ifndef QUARLE_ROWS_H
#define QUARLE_ROWS_H

#include <cstdint>
#include <type_traits>

#include "quarle/cache.h"
#include "quarle/image.h"
#include "quarle/monitor.h"

// Progress texts of decoders and encoders.
inline constexpr const char *LoadImageTag = "Load/Image";
inline constexpr const char *SaveImageTag = "Save/Image";
inline constexpr const char *LoadImagesTag = "Load/Images";
inline constexpr const char *SaveImagesTag = "Save/Images";

// Row progress of a coder: reports tag with the row and the image's rows only
// for the first frame of a sequence, on every 256th row and on the last row.
// Returns the hook's answer (true to go on), true when nothing was reported.
bool ReportRowProgress(const Image *image, const char *tag, long row, ExceptionInfo *exception);

// How a row loop ended.
enum class RowsEnd
{
  Done,      // every row was stored
  Cancelled, // the progress hook asked to stop
  Refused,   // the pixel cache gave no row or did not store it: the reason is in the image's
             // exception
  Aborted    // a step of the loop (a decoder's read, a source row of an operation) failed,
             // having recorded why
};

// Where the rows of a RowWriter go.
enum class RowRoute
{
  // Straight into the fresh cache's memory where the cache allows it (see
  // RowWriter): the caller writes every pixel (and index, when the image is
  // colormapped) of each row it stores; a CMYK image's indexes are cleared
  // when the writer opens the cache.
  Direct,
  // Straight in as Direct, for a caller that writes every pixel of each row
  // it stores and no index: the indexes, when the image keeps them, are
  // cleared when the writer opens the cache, as a fresh cache holds them.
  DirectPixels,
  // Every row through SetImagePixels and SyncImagePixels: for a caller that
  // writes through the image's current region (ImportPixelQuantum) or leaves
  // samples of a row as a freshly cleared cache holds them.
  PixelMethods
};

// The one door into a fresh image's pixel cache. Rows (or bands of whole
// rows) are written straight into the cache's memory when it has some and the
// route allows it: no clearing of the cache first, no copy per row. The band
// that completes the image goes through the pixel methods, which leave the
// image bound to it as a row-by-row write does, and so does every band when
// the cache is on disk, the image has a clip mask or the image's blob is
// streamed (which hands each row to its handler). Each row is written at most
// once and the rows written form one run (top down or bottom up); when the
// caller stops early, the rows outside the run (a band begun and not ended
// too) are cleared, as an ordinary cache would hold them, when the writer
// goes out of scope.
class RowWriter
{
public:
  explicit RowWriter(Image *image, RowRoute route = RowRoute::Direct);
  RowWriter(const RowWriter &) = delete;
  RowWriter &operator=(const RowWriter &) = delete;
  ~RowWriter();
  // The pixels of rows y to y + count - 1 to write, all columns, row after
  // row; null with the reason in the image's exception.
  PixelPacket *Begin(unsigned long y, unsigned long count = 1);
  // The band's indexes, or null when the image keeps none.
  IndexPacket *Indexes() const { return indexes_; }
  // Whether bands short of completing the image are the cache's own memory.
  bool Direct() const { return pixels_ != nullptr; }
  // Whether a band of count rows begun next is the cache's own memory: the
  // band that completes the image never is.
  bool Straight(unsigned long count = 1) const
  {
    return pixels_ != nullptr && written_ + count < image_->rows;
  }
  // Commits the band from Begin; false with the reason in the image's
  // exception.
  bool End();

private:
  Image *image_;
  PixelPacket *pixels_ = nullptr;
  IndexPacket *all_indexes_ = nullptr, *indexes_ = nullptr;
  bool through_methods_ = false;
  unsigned long written_ = 0, low_ = 0, high_ = 0, row_ = 0, count_ = 0;
};

// The one row loop, top down over rows 0 to rows - 1 of image: read(y) gives
// the row's data (null ends the loop), the row's pixels come from a RowWriter
// on route (with its indexes, null when the image keeps none), fill(y, data,
// pixels, indexes) writes them (false ends the loop, the row not stored), the
// row is stored and progress(y) asked whether to go on.
template <typename Read, typename Fill, typename Progress>
RowsEnd StoreRows(Image *image, unsigned long rows, RowRoute route, Read &&read, Fill &&fill,
                  Progress &&progress)
{
  RowWriter writer(image, route);
  for (unsigned long y = 0; y < rows; y++)
  {
    const auto data = read(y);
    if (data == nullptr)
      return RowsEnd::Aborted;
    PixelPacket *pixels = writer.Begin(y);
    if (pixels == nullptr)
      return RowsEnd::Refused;
    if (!fill(y, data, pixels, writer.Indexes()))
      return RowsEnd::Aborted;
    if (!writer.End())
      return RowsEnd::Refused;
    if (!progress(y))
      return RowsEnd::Cancelled;
  }
  return RowsEnd::Done;
}

// A decoder's row loop: StoreRows with "Load/Image" progress reported as
// ReportRowProgress does.
template <typename Read, typename Fill>
requires(!std::is_same_v<std::remove_cvref_t<Fill>, RowRoute>) RowsEnd
    DecodeRows(Image *image, unsigned long rows, ExceptionInfo *exception, Read &&read, Fill &&fill,
               RowRoute route = RowRoute::Direct)
{
  return StoreRows(image, rows, route, read, fill,
                   [image, exception](unsigned long y) {
                     return ReportRowProgress(image, LoadImageTag, static_cast<long>(y), exception);
                   });
}

// The row loop of a decoder whose rows need no read of their own:
// fill(y, pixels, indexes) as above.
template <typename Fill>
RowsEnd DecodeRows(Image *image, unsigned long rows, ExceptionInfo *exception, Fill &&fill,
                   RowRoute route = RowRoute::Direct)
{
  static constexpr unsigned char kNoData = 0;
  return DecodeRows(
      image, rows, exception, [](unsigned long) { return &kNoData; },
      [&fill](unsigned long y, const unsigned char *, PixelPacket *pixels, IndexPacket *indexes)
      { return fill(y, pixels, indexes); },
      route);
}

// An operation's row loop over every row of its fresh result: read(y) gives
// what row y is made from (null, with the reason recorded, ends the loop),
// fill(y, data, q) makes row y's pixels (false ends the loop, the row not
// stored), and progress is reported under tag on every 256th row and on the
// last. On route DirectPixels fill writes every pixel of its row; on
// PixelMethods it may leave pixels as a fresh cache holds them.
template <typename Read, typename Fill>
RowsEnd FillResultRows(Image *result, RowRoute route, const char *tag, ExceptionInfo *exception,
                       Read &&read, Fill &&fill)
{
  const unsigned long rows = result->rows;
  return StoreRows(
      result, rows, route, read,
      [&fill](unsigned long y, auto data, PixelPacket *q, IndexPacket *)
      { return fill(static_cast<long>(y), data, q); },
      [tag, rows, exception](unsigned long y)
      {
        return !QuantumTick(static_cast<std::int64_t>(y), rows) ||
               ReportProgress(tag, static_cast<std::int64_t>(y), rows, exception);
      });
}

// The row loop of an operation whose rows need no read of their own:
// fill(y, q) makes row y's pixels (it answers false, having written none,
// when its source cannot be read).
template <typename Fill>
RowsEnd FillResultRows(Image *result, RowRoute route, const char *tag, ExceptionInfo *exception,
                       Fill &&fill)
{
  static constexpr unsigned char kNoData = 0;
  return FillResultRows(
      result, route, tag, exception, [](unsigned long) { return &kNoData; },
      [&fill](long y, const unsigned char *, PixelPacket *q) { return fill(y, q); });
}

#endif
