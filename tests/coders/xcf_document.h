// XCF documents built by hand for the tests: header, layers with their
// properties, hierarchy, level and tiles.
#ifndef TESTS_CODERS_XCF_DOCUMENT_H
#define TESTS_CODERS_XCF_DOCUMENT_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/common/byte_words.h"

namespace xcf_document
{
using byte_words::BE32;

struct XLayer
{
  unsigned width, height;
  unsigned bpp = 4;
  std::vector<std::string> tiles; // each tile's data, as stored
  unsigned opacity = 255;
  unsigned mode = 0;
  bool visible = true;
  int x = 0, y = 0;
  std::string name = "layer";
  int extra_tiles = 0;     // tile offsets past the grid (negative: fewer)
  bool one_offset = false; // every tile offset names the first tile's data
};

// A document: header, compression property, layers (top first), each with
// its properties, hierarchy, level and tiles.
inline std::string Document(unsigned width, unsigned height, unsigned base, unsigned compression,
                            const std::vector<XLayer> &layers)
{
  std::string head = std::string("gimp xcf file", 13) + '\0' + BE32(width) + BE32(height) +
                     BE32(base) + BE32(17) + BE32(1) + static_cast<char>(compression) + BE32(0) +
                     BE32(0);
  std::uint32_t position = static_cast<std::uint32_t>(head.size() + 4 * layers.size() + 8);
  std::string offsets, body;
  for (const XLayer &layer : layers)
  {
    offsets += BE32(position);
    std::string block = BE32(layer.width) + BE32(layer.height) + BE32(0) +
                        BE32(static_cast<std::uint32_t>(layer.name.size() + 1)) + layer.name + '\0';
    block += BE32(6) + BE32(4) + BE32(layer.opacity);
    block += BE32(7) + BE32(4) + BE32(layer.mode);
    block += BE32(8) + BE32(4) + BE32(layer.visible ? 1 : 0);
    block += BE32(15) + BE32(8) + BE32(layer.x) + BE32(layer.y);
    block += BE32(0) + BE32(0);
    const std::uint32_t hierarchy = position + static_cast<std::uint32_t>(block.size()) + 8;
    block += BE32(hierarchy) + BE32(0);
    const std::uint32_t level = hierarchy + 20;
    block += BE32(layer.width) + BE32(layer.height) + BE32(layer.bpp) + BE32(level) + BE32(0);
    const int count = static_cast<int>(layer.tiles.size()) + layer.extra_tiles;
    const std::uint32_t first = level + 8 + 4 * static_cast<std::uint32_t>(count) + 4;
    std::uint32_t tile = first;
    block += BE32(layer.width) + BE32(layer.height);
    std::string data;
    for (int i = 0; i < count; i++)
    {
      const std::string &t = layer.tiles[std::min<std::size_t>(i, layer.tiles.size() - 1)];
      block += BE32(layer.one_offset ? first : tile);
      tile += static_cast<std::uint32_t>(t.size());
      data += t;
    }
    block += BE32(0) + data;
    position += static_cast<std::uint32_t>(block.size());
    body += block;
  }
  return head + offsets + BE32(0) + BE32(0) + body;
}

// A raw tile of count pixels of one RGBA colour.
inline std::string RawTile(std::size_t count, int r, int g, int b, int a = 255)
{
  std::string tile;
  for (std::size_t i = 0; i < count; i++)
    tile += std::string{static_cast<char>(r), static_cast<char>(g), static_cast<char>(b),
                        static_cast<char>(a)};
  return tile;
}
} // namespace xcf_document

#endif
