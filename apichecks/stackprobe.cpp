// Appends the test animation side by side and top to bottom and compares the
// results' signatures with the ones the append rule gives for these frames
// (computed by make_test_images.py).
#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <list>
#include <string>

#include "objectapi/ImageSequence.h"
#include "objectapi/Library.h"

namespace
{
// Appends one list of frames in both directions, reusing a single result image, and looks each
// signature up in the pair listed for its direction. A match with either entry passes. A mismatch
// is counted, printed and saved as an image file, and the run goes on to the next direction; an
// exception skips what is left and gives 1.
const std::array<std::string, 2> horizontalSignatures = {
    "126c77d0b2d553fb1510e29c967a0ac1336de26ddc24709741f76b1e9efb1797",
    "f1676d4ade9fce9a785e812c1992a93738e5d52a072236e32df23959d8105336",
};
const std::array<std::string, 2> verticalSignatures = {
    "9761d576068994811e22f0b61e6c709b7a5158720d7f04bc7200236dd1736108",
    "333dac05afcead38480b7962e276be93520b787137a2ac3102209ab1d32b08e9",
};

bool accepted(const std::array<std::string, 2> &signatures, const std::string &signature)
{
  return std::find(signatures.begin(), signatures.end(), signature) != signatures.end();
}
} // namespace

int main(int /*argc*/, char **argv)
{
  Quarle::InitializeLibrary(argv[0]);
  const char *srcdir_env = std::getenv("SRCDIR");
  const std::string srcdir = srcdir_env != nullptr ? srcdir_env : "";
  int failures = 0;
  try
  {
    std::list<Quarle::Image> imageList;
    Quarle::readImageSequence(&imageList, srcdir + "test_image_anim.qiff");

    Quarle::Image appended;
    Quarle::appendSequence(&appended, imageList.begin(), imageList.end());
    if (!accepted(horizontalSignatures, appended.signature()))
    {
      ++failures;
      std::cout << "Line: " << 49
                << "  Horizontal append failed, signature = " << appended.signature() << std::endl;
      // Saved before the next append overwrites the image. The name is relative, so the file lands
      // in the working directory and not in SRCDIR. If the write throws, the vertical check is not
      // reached.
      appended.write("stackprobe_horizontal_out.qiff");
    }

    // The last argument selects top to bottom; the call above leaves it out and gets side by side.
    Quarle::appendSequence(&appended, imageList.begin(), imageList.end(), true);
    if (!accepted(verticalSignatures, appended.signature()))
    {
      ++failures;
      std::cout << "Line: " << 62
                << "  Vertical append failed, signature = " << appended.signature() << std::endl;
      appended.write("stackprobe_vertical_out.qiff");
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
