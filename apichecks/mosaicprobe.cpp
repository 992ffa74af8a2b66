// Lays the test animation out on montage pages, first with the framed
// defaults and then with a tiled, textured layout, and checks the page sizes.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <list>
#include <string>
#include <vector>

#include "objectapi/ImageSequence.h"
#include "objectapi/Library.h"

// Reads the frames once and lays them out twice, through the same options object and into the same
// page vector. After each layout the first page's tile geometry and pixel size are compared with
// fixed values, and after the second the number of pages as well. Failed checks are counted and
// printed without stopping the run; an exception ends it with 1.
int main()
{
  Quarle::InitializeLibrary("");
  const char *srcdir_env = std::getenv("SRCDIR");
  const std::string srcdir = srcdir_env != nullptr ? srcdir_env : "";
  int failures = 0;
  try
  {
    std::list<Quarle::Image> imageList;
    Quarle::readImageSequence(&imageList, srcdir + "test_image_anim.qiff");

    std::vector<Quarle::Image> montage;
    Quarle::MontageFramed montageOpts;
    Quarle::montageSequence(&montage, imageList.begin(), imageList.end(), montageOpts);

    // A montage that gives no page without throwing fails each check that
    // reads the first page.
    const Quarle::Geometry firstGeometry(128, 126, 0, 0);
    // The empty test must come first, since montage[0] on an empty vector is undefined. The
    // messages repeat it for the same reason.
    if (montage.empty() || !(montage[0].montageGeometry() == firstGeometry))
    {
      ++failures;
      std::cout << "Line: " << 52 << "  Montage geometry ("
                << (montage.empty() ? std::string() : std::string(montage[0].montageGeometry()))
                << ") is incorrect (expected " << std::string(firstGeometry) << ")" << std::endl;
    }
    // 768 is six tiles of 128 side by side, and 126 is the height of a single row.
    if (montage.empty() || montage[0].constImage()->columns != 768 ||
        montage[0].constImage()->rows != 126)
    {
      ++failures;
      std::cout << "Line: " << 65 << "  Montage columns/rows ("
                << (montage.empty() ? 0 : montage[0].constImage()->columns) << "x"
                << (montage.empty() ? 0 : montage[0].constImage()->rows)
                << ") incorrect. (expected 768x126)" << std::endl;
    }

    // These setters change the object the first layout used, so an option not set here keeps its
    // earlier value.
    montageOpts.borderColor("green");
    montageOpts.borderWidth(1);
    montageOpts.fileName("Montage");
    montageOpts.frameGeometry("6x6+3+3");
    montageOpts.geometry("50x50+2+2>");
    montageOpts.gravity(CenterGravity);
    montageOpts.fillColor("yellow");
    montageOpts.strokeColor("none");
    montageOpts.shadow(true);
    montageOpts.texture("granite:");
    // Two tiles across and one down, so the six frames need 6 / 2 = 3 pages.
    montageOpts.tile("2x1");
    Quarle::montageSequence(&montage, imageList.begin(), imageList.end(), montageOpts);

    // The vector still held the first layout's output when it was passed in again, so the count is
    // 3 only if the call replaces the old pages instead of adding to them.
    if (montage.size() != 3)
    {
      ++failures;
      std::cout << "Line: " << 90 << "  Montage images failed, number of montage frames is "
                << montage.size() << " rather than 3 as expected." << std::endl;
    }
    const Quarle::Geometry tiledGeometry(66, 70, 0, 0);
    if (montage.empty() || !(montage[0].montageGeometry() == tiledGeometry))
    {
      ++failures;
      std::cout << "Line: " << 101 << "  Montage geometry ("
                << (montage.empty() ? std::string() : std::string(montage[0].montageGeometry()))
                << ") is incorrect (expected " << std::string(tiledGeometry) << ")." << std::endl;
    }
    // Two tiles of 66 give 132, and one row of 70 gives the height.
    if (montage.empty() || montage[0].constImage()->columns != 132 ||
        montage[0].constImage()->rows != 70)
    {
      ++failures;
      std::cout << "Line: " << 114 << "  Montage columns/rows ("
                << (montage.empty() ? 0 : montage[0].constImage()->columns) << "x"
                << (montage.empty() ? 0 : montage[0].constImage()->rows)
                << ") incorrect. (expected 132x70)" << std::endl;
    }
  }
  catch (const std::exception &error)
  {
    std::cout << "Caught exception: " << error.what() << std::endl;
    return 1;
  }
  if (failures != 0)
  {
    std::cout << failures << " failures" << std::endl;
    return 1;
  }
  return 0;
}
