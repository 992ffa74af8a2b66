// The row door as the image operations use it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "quarle/rows.h"

namespace
{
// Fills the rows of an image whose memory may be left over from an earlier one, by each route in
// turn, and checks how the fill ended, which rows were reported and what the pixels and indexes
// then hold. The monitor is a plain function, so it and the test share state through these
// variables: the test sets stop_row and empties reported_rows before each fill, and the monitor
// appends while the fill runs.
std::vector<std::int64_t> reported_rows;
std::int64_t stop_row = -1;

// The offset is recorded before it is compared, so the row that stops the fill is in the list too.
// Reports under other tags are answered with 1, to go on, and left out.
unsigned int RecordResultRow(const char *text, std::int64_t offset, std::uint64_t, ExceptionInfo *)
{
  if (std::string(text) != "Rows/Test")
    return 1;
  reported_rows.push_back(offset);
  return offset != stop_row;
}

PixelPacket RowColour(long y)
{
  return PixelPacket{3, static_cast<Quantum>(y & 0xff), 200, 0};
}
} // namespace

// An operation's rows straight into a fresh cache that keeps indexes: every
// route leaves the fill's pixels and the indexes as a fresh cache holds them,
// whatever the memory held before, and after a stop the rows not made read
// as zero.
TEST(RowDoor, OperationRows)
{
  struct Case
  {
    RowRoute route;
    std::int64_t stop;
    RowsEnd end;
    // A stop at row 256 is answered after that row is filled, so rows 0 to 256 are kept, 257 in
    // all.
    unsigned long made;
    std::vector<std::int64_t> reports;
  } cases[] = {
      {RowRoute::DirectPixels, -1, RowsEnd::Done, 300, {0, 256, 299}},
      {RowRoute::DirectPixels, 256, RowsEnd::Cancelled, 257, {0, 256}},
      {RowRoute::PixelMethods, -1, RowsEnd::Done, 300, {0, 256, 299}},
      {RowRoute::PixelMethods, 256, RowsEnd::Cancelled, 257, {0, 256}},
  };
  struct HookGuard
  {
    // Put back by the destructor, so a failed ASSERT that leaves the test early does not leave the
    // hook in place.
    ProgressMonitor previous = SetProgressMonitor(RecordResultRow);
    ~HookGuard() { SetProgressMonitor(previous); }
  } hook;
  constexpr unsigned long kColumns = 1024, kRows = 300;
  ImageInfoPtr info(CloneImageInfo(nullptr));
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.route)) + " stop " + std::to_string(c.stop));
    {
      // Memory of an earlier image, not cleared, for the result to reuse.
      ImagePtr earlier(AllocateImage(info.get()));
      earlier->columns = kColumns;
      earlier->rows = kRows;
      earlier->colorspace = CMYKColorspace;
      PixelPacket *q = SetImagePixels(earlier.get(), 0, 0, kColumns, kRows);
      ASSERT_NE(q, nullptr);
      std::memset(static_cast<void *>(q), 0x5a, kColumns * kRows * sizeof(PixelPacket));
      std::memset(GetIndexes(earlier.get()), 0x5a, kColumns * kRows);
      ASSERT_TRUE(SyncImagePixels(earlier.get()));
    }
    ImagePtr result(AllocateImage(info.get()));
    result->columns = kColumns;
    result->rows = kRows;
    result->colorspace = CMYKColorspace;
    reported_rows.clear();
    stop_row = c.stop;
    ScopedException exception;
    const RowsEnd end = FillResultRows(result.get(), c.route, "Rows/Test", exception.get(),
                                       [](long y, PixelPacket *q)
                                       {
                                         for (unsigned long x = 0; x < kColumns; x++)
                                           q[x] = RowColour(y);
                                         // Always true, so only the monitor can end the fill
                                         // early.
                                         return true;
                                       });
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(reported_rows, c.reports);
    for (unsigned long y = 0; y < kRows; y++)
    {
      const PixelPacket *p =
          AcquireImagePixels(result.get(), 0, static_cast<long>(y), kColumns, 1, exception.get());
      ASSERT_NE(p, nullptr);
      const IndexPacket *indexes = GetIndexes(result.get());
      ASSERT_NE(indexes, nullptr);
      const PixelPacket want = y < c.made ? RowColour(static_cast<long>(y)) : PixelPacket{};
      // The step of 1023 visits only the first and last columns, 0 and 1023.
      for (unsigned long x = 0; x < kColumns; x += kColumns - 1)
      {
        ASSERT_TRUE(std::memcmp(&p[x], &want, sizeof(want)) == 0) << "row " << y << " x " << x;
        // Zero is wanted in the filled rows too, since the callback writes pixels and no indexes.
        ASSERT_EQ(indexes[x], 0) << "row " << y << " x " << x;
      }
    }
  }
  stop_row = -1;
  reported_rows = {};
}
