// Reads the test image through memory blobs in every way the handle offers
// and checks that each gives the same signature as reading the file by name.
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <list>
#include <string>
#include <vector>

#include "objectapi/ImageSequence.h"
#include "objectapi/Library.h"

namespace
{
// Takes a reference signature from the file read by name, then loads the same bytes through blobs
// and compares. One blob filled from the file serves the first four checks; the later blocks make
// their own blobs. A mismatch is counted and printed and the run goes on, while a file that can't
// be read or an exception ends it with 1 at once. The reference string is shared and changes on
// the way, so the order of the blocks matters.
constexpr std::size_t bufferSize = 100000;

// Reads the stream one character at a time into the buffer; the count read
// when the whole file fitted, else 0.
std::size_t fillBuffer(std::ifstream &in, char *buffer)
{
  std::size_t length = 0;
  char c;
  while (length < bufferSize && in.get(c))
    buffer[length++] = c;
  // End of file is set only by a get past the last byte. A file of exactly 100000 bytes stops on
  // the length test instead and gives 0, so 99999 bytes is the most that fits. An empty file gives
  // 0 too, and both callers take 0 as a failure.
  return in.eof() ? length : 0;
}

void reportSignature(int line, const std::string &signature, const std::string &reference)
{
  std::cout << "Line: " << line << "  Image signature " << signature << " != " << reference
            << std::endl;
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
    const std::string testImage = srcdir + "test_image.qiff";
    std::string signature = Quarle::Image(testImage).signature();

    Quarle::Blob blob;
    {
      std::ifstream in(testImage, std::ios::in | std::ios::binary);
      if (!in)
      {
        std::cout << "Failed to open file " << testImage << " for input!" << std::endl;
        return 1;
      }
      std::vector<char> buffer(bufferSize);
      const std::size_t length = fillBuffer(in, buffer.data());
      if (length == 0)
      {
        std::cout << "Failed to read file " << testImage << " for input!" << std::endl;
        return 1;
      }
      in.close();
      // The vector ends with this block but the blob is read by the four checks below, so this
      // relies on the constructor keeping its own copy of the bytes.
      blob = Quarle::Blob(buffer.data(), length);
    }

    {
      const Quarle::Image image(blob);
      if (image.signature() != signature)
      {
        ++failures;
        reportSignature(109, image.signature(), signature);
      }
    }
    {
      // The size passed along must not alter the result: it is held to the same reference as the
      // read without one.
      const Quarle::Image image(blob, Quarle::Geometry(148, 99));
      if (image.signature() != signature)
      {
        ++failures;
        reportSignature(123, image.signature(), signature);
      }
    }
    {
      Quarle::Image image;
      image.read(blob);
      if (image.signature() != signature)
      {
        ++failures;
        reportSignature(138, image.signature(), signature);
      }
    }
    {
      Quarle::Image image;
      image.read(blob, Quarle::Geometry(148, 99));
      if (image.signature() != signature)
      {
        ++failures;
        reportSignature(154, image.signature(), signature);
      }
    }

    {
      Quarle::Image original(testImage);
      original.quarle("QIFF");
      Quarle::Blob written;
      original.write(&written);
      // Replaces the reference with the signature of the image just written, so the check compares
      // the round trip with the image in memory. The last block has to read the file's signature
      // again for this reason.
      signature = original.signature();
      Quarle::Image image(written);
      if (image.signature() != signature)
      {
        ++failures;
        reportSignature(179, image.signature(), signature);
        image.display();
      }
    }

    {
      std::list<Quarle::Image> imageList;
      Quarle::readImageSequence(&imageList, srcdir + "test_image_anim.qiff");
      Quarle::Blob sequenceBlob;
      // Nothing is compared here; the block fails only if reading or writing throws.
      Quarle::writeImageSequence(imageList.begin(), imageList.end(), &sequenceBlob, true);
    }

    {
      signature = Quarle::Image(testImage).signature();
      std::ifstream in(testImage, std::ios::in | std::ios::binary);
      if (!in)
      {
        std::cout << "Failed to open file for input!" << std::endl;
        return 1;
      }
      char *buffer = new char[bufferSize];
      const std::size_t length = fillBuffer(in, buffer);
      if (length == 0)
      {
        // The blob has not taken the buffer yet, so this path must free it.
        delete[] buffer;
        std::cout << "Failed to stream into blob!" << std::endl;
        return 1;
      }
      Quarle::Blob streamed;
      // Hands the buffer over: ArrayAllocator matches the new[] above, and there is no delete[]
      // after this call because the blob now owns the memory.
      streamed.updateNoCopy(buffer, length, Quarle::Blob::ArrayAllocator);
      in.close();
      const Quarle::Image image(streamed);
      if (image.signature() != signature)
      {
        ++failures;
        reportSignature(223, image.signature(), signature);
      }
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
