// Helpers of the PostScript and PDF writer tests: encoding into a file and
// rendering it back with Ghostscript, the independent interpreter.
#ifndef TESTS_CODERS_DOCUMENT_FIXTURE_H
#define TESTS_CODERS_DOCUMENT_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/common/coder_fixtures.h"

namespace document_fixture
{
using coder_fixtures::Bytes;

// The file's bytes as text.
inline std::string ReadText(const std::string &path)
{
  const Bytes bytes = coder_fixtures::ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// Renders the document at 72 dots per inch on a page of columns x rows points
// (each point one pixel) and returns the RGB raster; empty when Ghostscript
// failed.
inline Bytes Render(const std::string &path, unsigned long columns, unsigned long rows,
                    const std::string &extra = "")
{
  const std::string out = path + ".ppm";
  const std::string command = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r72 -g" +
                              std::to_string(columns) + "x" + std::to_string(rows) +
                              " -dFIXEDMEDIA " + extra + " -sOutputFile='" + out + "' '" + path +
                              "'";
  if (!coder_fixtures::RunTool(command))
    return {};
  const Bytes raster = coder_fixtures::PnmRaster(coder_fixtures::ReadBytes(out));
  std::remove(out.c_str());
  return raster;
}

// Renders each document as one page in a single Ghostscript run (cheaper than
// one run each) and returns their rasters in order; fewer when Ghostscript
// stopped at a document it could not run.
inline std::vector<Bytes> RenderEach(const std::vector<std::string> &paths, unsigned long columns,
                                     unsigned long rows, const std::string &extra = "")
{
  if (paths.empty())
    return {};
  const std::string pattern = paths[0] + "-page";
  std::string command = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r72 -g" +
                        std::to_string(columns) + "x" + std::to_string(rows) + " -dFIXEDMEDIA " +
                        extra + " -sOutputFile='" + pattern + "%03d.ppm'";
  for (const std::string &path : paths)
    command += " '" + path + "'";
  (void)coder_fixtures::RunTool(command + " >/dev/null");
  std::vector<Bytes> rasters;
  for (std::size_t i = 1; i <= paths.size(); i++)
  {
    char number[8];
    std::snprintf(number, sizeof(number), "%03zu", i);
    const std::string out = pattern + number + ".ppm";
    const Bytes file = coder_fixtures::ReadBytes(out);
    std::remove(out.c_str());
    if (file.empty())
      break;
    rasters.push_back(coder_fixtures::PnmRaster(file));
  }
  return rasters;
}

// The largest difference of two rasters of equal size, 256 when the sizes
// differ.
inline int MaxDifference(const Bytes &a, const Bytes &b)
{
  if (a.size() != b.size() || a.empty())
    return 256;
  int largest = 0;
  for (std::size_t i = 0; i < a.size(); i++)
    largest = std::max(largest, std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i])));
  return largest;
}

// The mean difference of two rasters of equal size, 256 when the sizes
// differ.
inline double MeanDifference(const Bytes &a, const Bytes &b)
{
  if (a.size() != b.size() || a.empty())
    return 256;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); i++)
    sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
  return sum / static_cast<double>(a.size());
}

// The text from the first occurrence of begin up to (not including) end.
inline std::string Between(const std::string &text, const std::string &begin,
                           const std::string &end)
{
  const std::size_t from = text.find(begin);
  if (from == std::string::npos)
    return "";
  const std::size_t to = text.find(end, from + begin.size());
  return text.substr(from + begin.size(),
                     to == std::string::npos ? std::string::npos : to - from - begin.size());
}

// How many times needle occurs in text.
inline std::size_t Count(const std::string &text, const std::string &needle)
{
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    count++;
  return count;
}
} // namespace document_fixture

#endif
