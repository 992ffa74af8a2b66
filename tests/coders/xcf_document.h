// XCF documents built by hand for the tests: header, layers with their
// properties, hierarchy, level and tiles.
#ifndef TESTS_CODERS_XCF_DOCUMENT_H
#define TESTS_CODERS_XCF_DOCUMENT_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace xcf_document
{
inline std::string Long(std::uint32_t v)
{
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
}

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
  std::string head = std::string("gimp xcf file", 13) + '\0' + Long(width) + Long(height) +
                     Long(base) + Long(17) + Long(1) + static_cast<char>(compression) + Long(0) +
                     Long(0);
  std::uint32_t position = static_cast<std::uint32_t>(head.size() + 4 * layers.size() + 8);
  std::string offsets, body;
  for (const XLayer &layer : layers)
  {
    offsets += Long(position);
    std::string block = Long(layer.width) + Long(layer.height) + Long(0) +
                        Long(static_cast<std::uint32_t>(layer.name.size() + 1)) + layer.name + '\0';
    block += Long(6) + Long(4) + Long(layer.opacity);
    block += Long(7) + Long(4) + Long(layer.mode);
    block += Long(8) + Long(4) + Long(layer.visible ? 1 : 0);
    block += Long(15) + Long(8) + Long(layer.x) + Long(layer.y);
    block += Long(0) + Long(0);
    const std::uint32_t hierarchy = position + static_cast<std::uint32_t>(block.size()) + 8;
    block += Long(hierarchy) + Long(0);
    const std::uint32_t level = hierarchy + 20;
    block += Long(layer.width) + Long(layer.height) + Long(layer.bpp) + Long(level) + Long(0);
    const int count = static_cast<int>(layer.tiles.size()) + layer.extra_tiles;
    const std::uint32_t first = level + 8 + 4 * static_cast<std::uint32_t>(count) + 4;
    std::uint32_t tile = first;
    block += Long(layer.width) + Long(layer.height);
    std::string data;
    for (int i = 0; i < count; i++)
    {
      const std::string &t = layer.tiles[std::min<std::size_t>(i, layer.tiles.size() - 1)];
      block += Long(layer.one_offset ? first : tile);
      tile += static_cast<std::uint32_t>(t.size());
      data += t;
    }
    block += Long(0) + data;
    position += static_cast<std::uint32_t>(block.size());
    body += block;
  }
  return head + offsets + Long(0) + Long(0) + body;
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
