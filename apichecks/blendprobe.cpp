// Morphs the test animation with three frames between each pair and checks
// the number of frames.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <list>
#include <string>

#include "objectapi/ImageSequence.h"
#include "objectapi/Library.h"

// Reads the animation into one list, morphs it into a second and turns the frame count into the
// exit code: 0 when it fits, 1 on a wrong count or an exception.
int main(int /*argc*/, char **argv)
{
  Quarle::InitializeLibrary(argv[0]);
  const char *srcdir_env = std::getenv("SRCDIR");
  // Joined straight to the file name, so SRCDIR must end in a separator; when unset, the name is
  // relative to the working directory.
  const std::string srcdir = srcdir_env != nullptr ? srcdir_env : "";
  int failures = 0;
  try
  {
    std::list<Quarle::Image> imageList;
    Quarle::readImageSequence(&imageList, srcdir + "test_image_anim.qiff");

    std::list<Quarle::Image> morphed;
    Quarle::morphSequence(&morphed, imageList.begin(), imageList.end(), 3);
    // n frames give n + 3 * (n - 1), so 21 means six were read: 6 + 15.
    if (morphed.size() != 21)
    {
      ++failures;
      std::cout << "Line: " << 46 << "  Morph images failed, number of frames is " << morphed.size()
                << " rather than 21 as expected." << std::endl;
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
