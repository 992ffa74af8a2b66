// The SFW form of a baseline JPEG file, for the SFW and PWP tests.
#ifndef TESTS_CODERS_SFW_FIXTURE_H
#define TESTS_CODERS_SFW_FIXTURE_H

#include <cstddef>
#include <string>

#include "tests/common/coder_fixtures.h"

namespace sfw_fixture
{
using coder_fixtures::Bytes;

// The SFW marker code of a JPEG marker code.
inline unsigned char SFWCode(unsigned char code)
{
  switch (code)
  {
  case 0xC0:
    return 0xA0;
  case 0xC4:
    return 0xA4;
  case 0xD8:
    return 0xC8;
  case 0xD9:
    return 0xC9;
  case 0xDA:
    return 0xCA;
  case 0xDB:
    return 0xCB;
  case 0xE0:
    return 0xD0;
  default:
    return code;
  }
}

// The SFW form of a baseline JPEG file: a "SFW94A" header, the marker codes
// remapped and the Huffman table segments left out.
inline Bytes ToSFW(const Bytes &jpeg)
{
  const std::string head = "SFW94A";
  Bytes out(head.begin(), head.end());
  out.resize(out.size() + 10, 0);
  out.push_back(0xFF);
  out.push_back(SFWCode(0xD8));
  std::size_t i = 2;
  while (i + 4 <= jpeg.size())
  {
    const unsigned char code = jpeg[i + 1];
    const std::size_t length = static_cast<std::size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3];
    if (code != 0xC4)
    {
      out.push_back(0xFF);
      out.push_back(SFWCode(code));
      out.insert(out.end(), jpeg.begin() + static_cast<long>(i + 2),
                 jpeg.begin() + static_cast<long>(i + 2 + length));
    }
    i += 2 + length;
    if (code == 0xDA)
      break;
  }
  out.insert(out.end(), jpeg.begin() + static_cast<long>(i), jpeg.end() - 2);
  out.push_back(0xFF);
  out.push_back(SFWCode(0xD9));
  return out;
}
} // namespace sfw_fixture

#endif
