// The one-line summary of a frame, which verbose writing and the identify
// command print.
#include "quarle/describe_line.h"

#include <cmath>

#include "quarle/blob.h"
#include "quarle/timer.h"
#include "quarle/utility.h"

namespace
{
// Builds the line from pieces that each end in a space or "=>", and the times close it. Nothing is
// computed from the pixels: total_colors and the error values are printed as the frame holds them.
void DescribeOneLine(Image *image, std::FILE *file, double user, double elapsed)
{
  // A frame read under another name shows both, as in a.png=>b.png. The comparison ignores letter
  // case.
  if (image->read_filename[0] != '\0' && LocaleCompare(image->read_filename, image->filename) != 0)
    std::fprintf(file, "%.1024s=>", image->read_filename);
  // The scene number is added when the frame has a neighbour in a list or a scene number other
  // than zero.
  if (image->previous != nullptr || image->next != nullptr || image->scene != 0)
    std::fprintf(file, "%.1024s[%lu] ", image->filename, image->scene);
  else
    std::fprintf(file, "%.1024s ", image->filename);
  std::fprintf(file, "%.1024s ", image->format);
  if ((image->read_columns != 0 || image->read_rows != 0) &&
      (image->read_columns != image->columns || image->read_rows != image->rows))
    std::fprintf(file, "%lux%lu=>", image->read_columns, image->read_rows);
  std::fprintf(file, "%lux%lu%+ld%+ld ", image->columns, image->rows, image->page.x, image->page.y);
  char size[MaxTextSize];
  // A zero total_colors drops the figure for a direct frame. With 300 colours over a 256-entry map
  // the line has 300=>256c and the three error values; otherwise it has the map size alone.
  if (image->storage_class == DirectClass)
  {
    std::fprintf(file, "DirectClass ");
    if (image->total_colors != 0)
    {
      FormatSize(static_cast<SignedSize>(image->total_colors), size);
      std::fprintf(file, "%s ", size);
    }
  }
  else if (image->total_colors > image->colors)
  {
    std::fprintf(file, "PseudoClass %lu=>%luc ", image->total_colors,
                 static_cast<unsigned long>(image->colors));
    std::fprintf(file, "%ld/%.6f/%.6fe ", static_cast<long>(image->error.mean_error_per_pixel),
                 image->error.normalized_mean_error, image->error.normalized_maximum_error);
  }
  else
    std::fprintf(file, "PseudoClass %luc ", static_cast<unsigned long>(image->colors));
  std::fprintf(file, "%lu-bit ", static_cast<unsigned long>(image->depth));
  const SignedSize blob_size = GetBlobSize(image);
  if (blob_size != 0)
  {
    FormatSize(blob_size, size);
    std::fprintf(file, "%s ", size);
  }
  long minutes, seconds;
  SplitElapsed(elapsed, &minutes, &seconds);
  std::fprintf(file, "%0.3fu %ld:%02ld\n", user, minutes, seconds);
}
} // namespace

// An elapsed time of 75.2 gives 1 minute; the remainder 15.2 is rounded up to 16, which prints as
// 1:16.
void SplitElapsed(double elapsed, long *minutes, long *seconds)
{
  *minutes = static_cast<long>(elapsed / 60.0);
  *seconds = static_cast<long>(std::ceil(std::fmod(elapsed, 60.0)));
}

// The times are taken before the line is built, and the timer is then set going again.
void DescribeImageLine(Image *image, std::FILE *file)
{
  const double elapsed = GetElapsedTime(&image->timer);
  const double user = GetUserTime(&image->timer);
  ContinueTimer(&image->timer);
  DescribeOneLine(image, file, user, elapsed);
  std::fflush(file);
}
