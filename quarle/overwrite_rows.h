// Rows written straight over a fresh result's pixels, which are not cleared
// first.
#ifndef QUARLE_OVERWRITE_ROWS_H
#define QUARLE_OVERWRITE_ROWS_H

#include <cstddef>
#include <cstring>

#include "quarle/effect_frame.h"

namespace detail
{
// As WriteResultRows, over a result opened by OpenResultForOverwrite (its
// pixels are not cleared): fill(y, q) writes every pixel of row y, or answers
// false having written none. When the rows end early the rows not made are
// cleared, so a result kept after a stop holds what a fresh one would.
template <typename Fill>
RowsEnd OverwriteResultRows(Image *result, const char *tag, ExceptionInfo *exception, Fill fill)
{
  PixelPacket *direct = OpenResultForOverwrite(result);
  const long rows = static_cast<long>(result->rows);
  RowsEnd end = RowsEnd::Done;
  long y = 0;
  for (; y < rows; y++)
  {
    PixelPacket *q = ResultRow(result, direct, y);
    if (q == nullptr)
    {
      end = RowsEnd::Write;
      break;
    }
    if (!fill(y, q))
    {
      end = RowsEnd::Read;
      break;
    }
    if (!CommitResultRow(result, direct, y))
    {
      end = RowsEnd::Write;
      break;
    }
    if (QuantumTick(y, result->rows) && !ReportProgress(tag, y, result->rows, exception))
    {
      end = RowsEnd::Stopped;
      y++;
      break;
    }
  }
  if (end != RowsEnd::Done && direct != nullptr && y < rows)
    std::memset(static_cast<void *>(direct + static_cast<std::size_t>(y) * result->columns), 0,
                static_cast<std::size_t>(rows - y) * result->columns * sizeof(PixelPacket));
  return end;
}
} // namespace detail

#endif
