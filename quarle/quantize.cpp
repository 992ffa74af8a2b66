// Colour reduction with an adaptive colour-cube octree: classification of the
// pixels into the tree, reduction by pruning the nodes of least error, and
// assignment to the nearest colormap entry, optionally with error diffusion
// along a Hilbert curve; and the depth to write, which requantizes a palette
// image.
#include "quarle/quantize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/colorspace.h"
#include "quarle/enhance.h"
#include "quarle/list.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"

namespace
{
constexpr unsigned long MaxColormapSize = 256;
constexpr unsigned int MaxTreeDepth = 8;
// Nodes come from blocks of this many; they are freed only with their block.
constexpr std::size_t NodesInAList = 1536;
// Above this many nodes the deepest level is folded into its parents.
constexpr unsigned long MaxNodes = 266817;
// Larger than any squared distance between two colours (3 x 255^2).
constexpr double MaxDistance = 3.0 * 65536.0;
// Dithering spreads the error of the last 16 pixels along the curve.
constexpr int ErrorQueueLength = 16;
// The nearest-colour cache of dithering: six bits per channel.
constexpr std::size_t CacheShift = 2;
constexpr std::size_t CacheEntries = std::size_t{1} << (3 * (8 - CacheShift));
// Dithering reads and writes the image in square blocks of this side: the curve
// fills each aligned block before it leaves it.
constexpr long DitherBlockBits = 6;

struct NodeInfo
{
  NodeInfo *parent;
  NodeInfo *child[8];
  double number_unique; // pixels whose classification ended here
  double total_red, total_green, total_blue;
  double quantize_error;
  unsigned long color_number;
  unsigned char id, level, census;
};

struct NodeBlock
{
  NodeBlock *next;
  NodeInfo nodes[NodesInAList];
};

struct DoublePixel
{
  double red, green, blue;
};

struct CubeInfo
{
  NodeInfo *root = nullptr;
  unsigned long colors = 0;
  DoublePixel target{};
  double distance = 0.0;
  unsigned long color_number = 0;
  double pruning_threshold = 0.0, next_threshold = 0.0;
  unsigned long nodes = 0, free_nodes = 0;
  NodeInfo *next_node = nullptr;
  NodeBlock *blocks = nullptr;
  QuantizeInfo quantize_info{};
  unsigned long depth = 0;
  // Dithering state.
  std::int32_t *cache = nullptr;
  // The errors of the last pixels, oldest first from head; each is stored twice
  // (at i and i + 16) so that the window of 16 is always contiguous.
  double error_red[2 * ErrorQueueLength]{}, error_green[2 * ErrorQueueLength]{},
      error_blue[2 * ErrorQueueLength]{};
  int head = 0;
  double weights[ErrorQueueLength]{};
  long x = 0, y = 0;
  // The block of the image that dithering has open.
  PixelPacket *block = nullptr;
  IndexPacket *block_indexes = nullptr;
  long block_x = 0, block_y = 0;
  unsigned long block_columns = 0, block_rows = 0;
  bool failed = false;

  ~CubeInfo()
  {
    while (blocks != nullptr)
    {
      NodeBlock *next = blocks->next;
      ReleaseMemory(&blocks);
      blocks = next;
    }
    ReleaseMemory(&cache);
  }
};

struct MemoryReleaser
{
  void operator()(void *block) const { ReleaseMemory(&block); }
};

struct CubeDeleter
{
  void operator()(CubeInfo *cube) const { delete cube; }
};
using CubeHandle = std::unique_ptr<CubeInfo, CubeDeleter>;

NodeInfo *GetNodeInfo(CubeInfo *cube, unsigned int id, unsigned int level, NodeInfo *parent)
{
  if (cube->free_nodes == 0)
  {
    auto *block = static_cast<NodeBlock *>(AcquireMemory(sizeof(NodeBlock)));
    if (block == nullptr)
      return nullptr;
    block->next = cube->blocks;
    cube->blocks = block;
    cube->next_node = block->nodes;
    cube->free_nodes = NodesInAList;
  }
  NodeInfo *node = cube->next_node++;
  cube->free_nodes--;
  std::memset(static_cast<void *>(node), 0, sizeof(*node));
  node->parent = parent;
  node->id = static_cast<unsigned char>(id);
  node->level = static_cast<unsigned char>(level);
  cube->nodes++;
  return node;
}

// The cube for one quantization; null when memory runs out.
CubeHandle GetCubeInfo(const QuantizeInfo *quantize_info, unsigned long depth)
{
  CubeHandle cube(new (std::nothrow) CubeInfo);
  if (cube == nullptr)
    return nullptr;
  cube->quantize_info = *quantize_info;
  cube->depth = std::clamp<unsigned long>(depth, 2, MaxTreeDepth);
  cube->root = GetNodeInfo(cube.get(), 0, 0, nullptr);
  if (cube->root == nullptr)
    return nullptr;
  cube->root->parent = cube->root;
  if (!quantize_info->dither)
    return cube;
  cube->cache = static_cast<std::int32_t *>(AcquireMemory(CacheEntries * sizeof(std::int32_t)));
  if (cube->cache == nullptr)
    return nullptr;
  std::fill_n(cube->cache, CacheEntries, -1);
  // Weights growing geometrically from 1/256 for the oldest error to 1 for the
  // newest, normalised so that they add up to exactly 1.
  const double ratio = std::exp(std::log(256.0) / (ErrorQueueLength - 1.0));
  double weight = 1.0, sum = 0.0;
  for (int i = ErrorQueueLength - 1; i >= 0; i--)
  {
    cube->weights[i] = weight;
    weight /= ratio;
  }
  double total = 0.0;
  for (double w : cube->weights)
    total += w;
  for (double &w : cube->weights)
  {
    w /= total;
    sum += w;
  }
  cube->weights[0] += 1.0 - sum;
  return cube;
}

unsigned int ChildIndex(unsigned int red, unsigned int green, unsigned int blue, unsigned int bit)
{
  return ((red >> bit) & 1U) << 2 | ((green >> bit) & 1U) << 1 | ((blue >> bit) & 1U);
}

void PruneChild(CubeInfo *cube, NodeInfo *node)
{
  for (unsigned int id = 0; id < 8; id++)
    if (node->census & (1U << id))
      PruneChild(cube, node->child[id]);
  NodeInfo *parent = node->parent;
  parent->census = static_cast<unsigned char>(parent->census & ~(1U << node->id));
  parent->number_unique += node->number_unique;
  parent->total_red += node->total_red;
  parent->total_green += node->total_green;
  parent->total_blue += node->total_blue;
  cube->nodes--;
}

void PruneLevel(CubeInfo *cube, NodeInfo *node)
{
  for (unsigned int id = 0; id < 8; id++)
    if (node->census & (1U << id))
      PruneLevel(cube, node->child[id]);
  if (node->level == cube->depth)
    PruneChild(cube, node);
}

void PruneToCubeDepth(CubeInfo *cube, NodeInfo *node)
{
  for (unsigned int id = 0; id < 8; id++)
    if (node->census & (1U << id))
      PruneToCubeDepth(cube, node->child[id]);
  if (node->level > cube->depth)
    PruneChild(cube, node);
}

// Nodes holding pixels: the colours the colormap will need.
unsigned long CountColorNodes(const NodeInfo *node)
{
  unsigned long count = node->number_unique > 0.0 ? 1 : 0;
  for (unsigned int id = 0; id < 8; id++)
    if (node->census & (1U << id))
      count += CountColorNodes(node->child[id]);
  return count;
}

// The squared distance of a sample from the centre of its node at each level:
// the centre starts at 127.5 and moves by 64, 32, ... 0.5 toward the sample,
// which puts it at the sample's top bits plus half the node's width less one.
struct CentreDistances
{
  double squared[MaxTreeDepth + 1][256];
  CentreDistances()
  {
    for (unsigned int level = 1; level <= MaxTreeDepth; level++)
      for (unsigned int value = 0; value < 256; value++)
      {
        const unsigned int width = 1U << (MaxTreeDepth - level);
        const double mid = (value & ~(width - 1)) + (width - 1) / 2.0;
        squared[level][value] = (value - mid) * (value - mid);
      }
  }
};
const CentreDistances centre_distances;

// Adds count pixels of one colour, descending depth levels; false when a node
// cannot be allocated.
bool ClassifyColor(CubeInfo *cube, const PixelPacket &pixel, double count, unsigned long depth)
{
  NodeInfo *node = cube->root;
  for (unsigned int level = 1; level <= depth; level++)
  {
    const unsigned int id = ChildIndex(pixel.red, pixel.green, pixel.blue, MaxTreeDepth - level);
    if ((node->census & (1U << id)) == 0)
    {
      NodeInfo *child = GetNodeInfo(cube, id, level, node);
      if (child == nullptr)
        return false;
      node->child[id] = child;
      node->census = static_cast<unsigned char>(node->census | (1U << id));
      if (level == depth)
        cube->colors++;
    }
    node = node->child[id];
    const double(&squared)[256] = centre_distances.squared[level];
    node->quantize_error +=
        count * (squared[pixel.red] + squared[pixel.green] + squared[pixel.blue]);
    cube->root->quantize_error += node->quantize_error;
  }
  node->number_unique += count;
  node->total_red += count * pixel.red;
  node->total_green += count * pixel.green;
  node->total_blue += count * pixel.blue;
  return true;
}

// Classifies every pixel of the image into the cube: at full depth while at
// most 256 colours are found, then at the cube depth. False when a row cannot
// be read or a node cannot be allocated; a stop asked by the progress hook
// keeps what was classified.
bool ClassifyImageColors(CubeInfo *cube, const Image *image, ExceptionInfo *exception, bool monitor)
{
  const long rows = static_cast<long>(image->rows);
  const unsigned long columns = image->columns;
  unsigned long depth = MaxTreeDepth;
  bool full_depth = true;
  for (long y = 0; y < rows; y++)
  {
    // An image of exactly 256 colours keeps them all: the full-depth pass ends
    // only once more than 256 are found.
    if (full_depth && cube->colors > MaxColormapSize)
    {
      full_depth = false;
      PruneToCubeDepth(cube, cube->root);
    }
    if (cube->nodes > MaxNodes)
    {
      PruneLevel(cube, cube->root);
      cube->depth--;
    }
    if (!full_depth)
      depth = cube->depth;
    const PixelPacket *p = AcquireImagePixels(image, 0, y, columns, 1, exception);
    if (p == nullptr)
      return false;
    for (unsigned long x = 0; x < columns;)
    {
      unsigned long count = 1;
      while (x + count < columns && SameColor(p[x], p[x + count]))
        count++;
      if (!ClassifyColor(cube, p[x], static_cast<double>(count), depth))
      {
        ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                       "UnableToQuantizeImage");
        return false;
      }
      x += count;
    }
    if (monitor && QuantumTick(y, image->rows) &&
        !ReportProgress("Classify/Image", y, image->rows, exception))
      break;
  }
  // The count of leaves found on the way is only an estimate once levels were
  // folded: the colormap is sized from the nodes that hold pixels.
  cube->colors = CountColorNodes(cube->root);
  return true;
}

void ReduceColorNodes(CubeInfo *cube, NodeInfo *node)
{
  for (unsigned int id = 0; id < 8; id++)
    if (node->census & (1U << id))
      ReduceColorNodes(cube, node->child[id]);
  if (node->quantize_error <= cube->pruning_threshold && node != cube->root)
  {
    PruneChild(cube, node);
    return;
  }
  if (node->number_unique > 0.0)
    cube->colors++;
  if (node->quantize_error < cube->next_threshold)
    cube->next_threshold = node->quantize_error;
}

// Pass after pass, prunes every node whose error is at most the threshold,
// the threshold rising each pass to the least error left, until at most
// number_colors colours remain. A threshold that would stand still (every
// error above the root's less 1) folds every node into the root.
void ReduceByPasses(CubeInfo *cube, unsigned long number_colors, ExceptionInfo *exception)
{
  const unsigned long span = cube->colors;
  cube->next_threshold = 0.0;
  bool stalled = false;
  while (cube->colors > number_colors)
  {
    cube->pruning_threshold = stalled ? cube->root->quantize_error : cube->next_threshold;
    cube->next_threshold = cube->root->quantize_error - 1.0;
    cube->colors = 0;
    ReduceColorNodes(cube, cube->root);
    if (!ReportProgress(" Reduce/Image", static_cast<std::int64_t>(span - cube->colors),
                        span - number_colors + 1, exception))
      break;
    stalled = cube->next_threshold <= cube->pruning_threshold;
  }
}

// True while no ancestor of the node was pruned.
bool IsLinked(const CubeInfo *cube, const NodeInfo *node)
{
  for (; node != cube->root; node = node->parent)
  {
    const NodeInfo *parent = node->parent;
    if ((parent->census & (1U << node->id)) == 0 || parent->child[node->id] != node)
      return false;
  }
  return true;
}

// PruneChild that keeps the count of nodes holding pixels.
void PruneCountedChild(CubeInfo *cube, NodeInfo *node)
{
  for (unsigned int id = 0; id < 8; id++)
    if (node->census & (1U << id))
      PruneCountedChild(cube, node->child[id]);
  if (node->number_unique > 0.0)
  {
    cube->colors--;
    if (node->parent->number_unique == 0.0)
      cube->colors++;
  }
  PruneChild(cube, node);
}

void CollectNodes(const CubeInfo *cube, NodeInfo *node, NodeInfo **order, std::size_t limit,
                  std::size_t *count)
{
  for (unsigned int id = 0; id < 8; id++)
    if (node->census & (1U << id))
      CollectNodes(cube, node->child[id], order, limit, count);
  if (node != cube->root && *count < limit)
    order[(*count)++] = node;
}

// The passes of ReduceByPasses over the nodes sorted by error once, instead of
// a walk of the whole tree per pass. Errors never grow from a node to its
// children (a child's centre is nearer its pixels than its parent's), so a pass
// prunes exactly the nodes at or below its threshold and their subtrees, and
// the outcome is the same. False, with nothing done, when memory runs out.
bool ReduceBySortedErrors(CubeInfo *cube, unsigned long number_colors, ExceptionInfo *exception)
{
  const std::size_t limit = cube->nodes;
  std::unique_ptr<NodeInfo *, MemoryReleaser> order(
      static_cast<NodeInfo **>(AcquireMemory(limit * sizeof(NodeInfo *))));
  if (order == nullptr)
    return false;
  std::size_t count = 0;
  CollectNodes(cube, cube->root, order.get(), limit, &count);
  NodeInfo **nodes = order.get();
  std::sort(nodes, nodes + count,
            [](const NodeInfo *a, const NodeInfo *b)
            { return a->quantize_error < b->quantize_error; });
  const unsigned long span = cube->colors;
  double threshold = 0.0;
  std::size_t i = 0;
  while (cube->colors > number_colors)
  {
    for (; i < count && nodes[i]->quantize_error <= threshold; i++)
      if (IsLinked(cube, nodes[i]))
        PruneCountedChild(cube, nodes[i]);
    if (!ReportProgress(" Reduce/Image", static_cast<std::int64_t>(span - cube->colors),
                        span - number_colors + 1, exception))
      break;
    while (i < count && !IsLinked(cube, nodes[i]))
      i++;
    double next = cube->root->quantize_error - 1.0;
    if (i < count && nodes[i]->quantize_error < next)
      next = nodes[i]->quantize_error;
    threshold = next <= threshold ? cube->root->quantize_error : next;
  }
  return true;
}

// Prunes the nodes of least error until at most number_colors colours remain.
void ReduceImageColors(CubeInfo *cube, unsigned long number_colors, ExceptionInfo *exception)
{
  if (cube->colors <= number_colors)
    return;
  if (!ReduceBySortedErrors(cube, number_colors, exception))
    ReduceByPasses(cube, number_colors, exception);
}

// Gives every node holding pixels the next colormap entry: the mean of its pixels.
void DefineImageColormap(Image *image, NodeInfo *node)
{
  for (unsigned int id = 0; id < 8; id++)
    if (node->census & (1U << id))
      DefineImageColormap(image, node->child[id]);
  if (node->number_unique > 0.0)
  {
    const double scale = 1.0 / node->number_unique;
    PixelPacket &entry = image->colormap[image->colors];
    entry.red = static_cast<Quantum>(std::min(255.0, node->total_red * scale + 0.5));
    entry.green = static_cast<Quantum>(std::min(255.0, node->total_green * scale + 0.5));
    entry.blue = static_cast<Quantum>(std::min(255.0, node->total_blue * scale + 0.5));
    entry.opacity = FullyOpaque;
    node->color_number = image->colors++;
  }
}

// Searches the subtree for the colormap entry nearest to the cube's target;
// on equal distances the first entry found stays.
void ClosestColor(const Image *image, CubeInfo *cube, const NodeInfo *node)
{
  for (unsigned int id = 0; id < 8; id++)
    if (node->census & (1U << id))
      ClosestColor(image, cube, node->child[id]);
  if (node->number_unique == 0.0)
    return;
  const PixelPacket &color = image->colormap[node->color_number];
  double d = cube->target.red - color.red;
  double distance = d * d;
  if (distance >= cube->distance)
    return;
  d = cube->target.green - color.green;
  distance += d * d;
  if (distance >= cube->distance)
    return;
  d = cube->target.blue - color.blue;
  distance += d * d;
  if (distance >= cube->distance)
    return;
  cube->distance = distance;
  cube->color_number = node->color_number;
}

// The colormap index nearest to a colour: the search starts at the parent of
// the deepest node (down to level 7) on the colour's path.
unsigned long NearestColorIndex(const Image *image, CubeInfo *cube, unsigned int red,
                                unsigned int green, unsigned int blue)
{
  const NodeInfo *node = cube->root;
  for (int bit = MaxTreeDepth - 1; bit > 0; bit--)
  {
    const unsigned int id = ChildIndex(red, green, blue, static_cast<unsigned int>(bit));
    if ((node->census & (1U << id)) == 0)
      break;
    node = node->child[id];
  }
  cube->target =
      DoublePixel{static_cast<double>(red), static_cast<double>(green), static_cast<double>(blue)};
  cube->distance = MaxDistance;
  cube->color_number = 0;
  ClosestColor(image, cube, node->parent);
  return cube->color_number;
}

// Writes back the block dithering has open; false when that fails.
bool FlushDitherBlock(CubeInfo *cube, Image *image)
{
  if (cube->block == nullptr)
    return true;
  cube->block = nullptr;
  return SyncImagePixels(image);
}

// Opens the aligned block holding the current position.
bool OpenDitherBlock(CubeInfo *cube, Image *image)
{
  if (!FlushDitherBlock(cube, image))
    return false;
  const long mask = (1L << DitherBlockBits) - 1;
  cube->block_x = cube->x & ~mask;
  cube->block_y = cube->y & ~mask;
  cube->block_columns =
      std::min<unsigned long>(mask + 1, image->columns - static_cast<unsigned long>(cube->block_x));
  cube->block_rows =
      std::min<unsigned long>(mask + 1, image->rows - static_cast<unsigned long>(cube->block_y));
  cube->block =
      GetImagePixels(image, cube->block_x, cube->block_y, cube->block_columns, cube->block_rows);
  cube->block_indexes = GetIndexes(image);
  if (cube->block == nullptr || cube->block_indexes == nullptr)
  {
    cube->block = nullptr;
    return false;
  }
  return true;
}

// The weighted sum of one channel's queued errors, in four independent partial
// sums so that the products need not wait on each other.
double WeightedError(const CubeInfo *cube, const double *errors)
{
  const double *e = errors + cube->head;
  const double *w = cube->weights;
  double sum[4] = {0.0, 0.0, 0.0, 0.0};
  for (int i = 0; i < ErrorQueueLength; i += 4)
    for (int j = 0; j < 4; j++)
      sum[j] += w[i + j] * e[i + j];
  return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

// Dithers the pixel at the current position (when it lies in the image) with
// the weighted errors of the last pixels, then moves one step.
void DitherPixel(CubeInfo *cube, Image *image, GravityType direction)
{
  if (!cube->failed && cube->x >= 0 && cube->y >= 0 &&
      cube->x < static_cast<long>(image->columns) && cube->y < static_cast<long>(image->rows))
  {
    if (cube->block == nullptr || cube->x < cube->block_x || cube->y < cube->block_y ||
        cube->x >= cube->block_x + static_cast<long>(cube->block_columns) ||
        cube->y >= cube->block_y + static_cast<long>(cube->block_rows))
      cube->failed = !OpenDitherBlock(cube, image);
    if (!cube->failed)
    {
      const std::size_t offset =
          static_cast<std::size_t>(cube->y - cube->block_y) * cube->block_columns +
          static_cast<std::size_t>(cube->x - cube->block_x);
      PixelPacket *q = cube->block + offset;
      const unsigned int red = RoundToQuantum(q->red + WeightedError(cube, cube->error_red));
      const unsigned int green = RoundToQuantum(q->green + WeightedError(cube, cube->error_green));
      const unsigned int blue = RoundToQuantum(q->blue + WeightedError(cube, cube->error_blue));
      const std::size_t key =
          (red >> CacheShift) | (green >> CacheShift) << 6 | (blue >> CacheShift) << 12;
      if (cube->cache[key] < 0)
        cube->cache[key] =
            static_cast<std::int32_t>(NearestColorIndex(image, cube, red, green, blue));
      const unsigned long index = static_cast<unsigned long>(cube->cache[key]);
      const PixelPacket &color = image->colormap[index];
      cube->block_indexes[offset] = static_cast<IndexPacket>(index);
      if (!cube->quantize_info.measure_error)
      {
        q->red = color.red;
        q->green = color.green;
        q->blue = color.blue;
      }
      // The oldest error leaves the window; the newest takes its slots.
      const int slot = cube->head;
      cube->error_red[slot] = cube->error_red[slot + ErrorQueueLength] =
          static_cast<double>(red) - color.red;
      cube->error_green[slot] = cube->error_green[slot + ErrorQueueLength] =
          static_cast<double>(green) - color.green;
      cube->error_blue[slot] = cube->error_blue[slot + ErrorQueueLength] =
          static_cast<double>(blue) - color.blue;
      cube->head = (slot + 1) & (ErrorQueueLength - 1);
    }
  }
  switch (direction)
  {
  case WestGravity:
    cube->x--;
    break;
  case EastGravity:
    cube->x++;
    break;
  case NorthGravity:
    cube->y--;
    break;
  case SouthGravity:
    cube->y++;
    break;
  default:
    break;
  }
}

void HilbertCurve(CubeInfo *cube, Image *image, unsigned long level, GravityType direction)
{
  if (level == 1)
  {
    switch (direction)
    {
    case WestGravity:
      DitherPixel(cube, image, EastGravity);
      DitherPixel(cube, image, SouthGravity);
      DitherPixel(cube, image, WestGravity);
      break;
    case EastGravity:
      DitherPixel(cube, image, WestGravity);
      DitherPixel(cube, image, NorthGravity);
      DitherPixel(cube, image, EastGravity);
      break;
    case NorthGravity:
      DitherPixel(cube, image, SouthGravity);
      DitherPixel(cube, image, EastGravity);
      DitherPixel(cube, image, NorthGravity);
      break;
    case SouthGravity:
      DitherPixel(cube, image, NorthGravity);
      DitherPixel(cube, image, WestGravity);
      DitherPixel(cube, image, SouthGravity);
      break;
    default:
      break;
    }
    return;
  }
  // The curve of a level fills the aligned square of side 2^level that holds
  // its first pixel and ends one side further on, toward where the curve
  // heads next: a square wholly outside the image only moves the position.
  const long side = 1L << level;
  if (cube->x >= 0 && cube->y >= 0 &&
      ((cube->x & ~(side - 1)) >= static_cast<long>(image->columns) ||
       (cube->y & ~(side - 1)) >= static_cast<long>(image->rows)))
  {
    switch (direction)
    {
    case NorthGravity:
      cube->x += side - 1;
      break;
    case WestGravity:
      cube->y += side - 1;
      break;
    case EastGravity:
      cube->y -= side - 1;
      break;
    case SouthGravity:
      cube->x -= side - 1;
      break;
    default:
      break;
    }
    return;
  }
  switch (direction)
  {
  case WestGravity:
    HilbertCurve(cube, image, level - 1, NorthGravity);
    DitherPixel(cube, image, EastGravity);
    HilbertCurve(cube, image, level - 1, WestGravity);
    DitherPixel(cube, image, SouthGravity);
    HilbertCurve(cube, image, level - 1, WestGravity);
    DitherPixel(cube, image, WestGravity);
    HilbertCurve(cube, image, level - 1, SouthGravity);
    break;
  case EastGravity:
    HilbertCurve(cube, image, level - 1, SouthGravity);
    DitherPixel(cube, image, WestGravity);
    HilbertCurve(cube, image, level - 1, EastGravity);
    DitherPixel(cube, image, NorthGravity);
    HilbertCurve(cube, image, level - 1, EastGravity);
    DitherPixel(cube, image, EastGravity);
    HilbertCurve(cube, image, level - 1, NorthGravity);
    break;
  case NorthGravity:
    HilbertCurve(cube, image, level - 1, WestGravity);
    DitherPixel(cube, image, SouthGravity);
    HilbertCurve(cube, image, level - 1, NorthGravity);
    DitherPixel(cube, image, EastGravity);
    HilbertCurve(cube, image, level - 1, NorthGravity);
    DitherPixel(cube, image, NorthGravity);
    HilbertCurve(cube, image, level - 1, EastGravity);
    break;
  case SouthGravity:
    HilbertCurve(cube, image, level - 1, EastGravity);
    DitherPixel(cube, image, NorthGravity);
    HilbertCurve(cube, image, level - 1, SouthGravity);
    DitherPixel(cube, image, WestGravity);
    HilbertCurve(cube, image, level - 1, SouthGravity);
    DitherPixel(cube, image, SouthGravity);
    HilbertCurve(cube, image, level - 1, WestGravity);
    break;
  default:
    break;
  }
}

// Assigns every pixel along a Hilbert curve with error diffusion; false when
// the pixels cannot be read or written.
bool HilbertDitherImage(CubeInfo *cube, Image *image)
{
  std::fill(std::begin(cube->error_red), std::end(cube->error_red), 0.0);
  std::fill(std::begin(cube->error_green), std::end(cube->error_green), 0.0);
  std::fill(std::begin(cube->error_blue), std::end(cube->error_blue), 0.0);
  cube->head = 0;
  cube->x = 0;
  cube->y = 0;
  cube->failed = false;
  unsigned long depth = 0;
  for (unsigned long i = std::max(image->columns, image->rows); i != 0; i >>= 1)
    depth++;
  if (depth > 0)
    HilbertCurve(cube, image, depth, NorthGravity);
  DitherPixel(cube, image, ForgetGravity);
  const bool flushed = FlushDitherBlock(cube, image);
  return !cube->failed && flushed;
}

// Builds the colormap from the cube and maps every pixel to it; false with the
// reason in the image's exception.
bool AssignImageColors(CubeInfo *cube, Image *image, bool monitor)
{
  if (cube->colors > MaxColormapSize || !AllocateImageColormap(image, cube->colors))
    ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                         "UnableToQuantizeImage");
  image->colors = 0;
  DefineImageColormap(image, cube->root);
  const QuantizeInfo &info = cube->quantize_info;
  if (info.dither)
  {
    if (!HilbertDitherImage(cube, image))
      return false;
  }
  else
  {
    // Searches already made, by exact colour: a pixel's colour alone decides
    // its entry, so repeated colours need no new search.
    constexpr std::size_t CachedColors = 65536;
    std::unique_ptr<std::uint64_t, MemoryReleaser> cache(
        static_cast<std::uint64_t *>(AcquireMemory(CachedColors * sizeof(std::uint64_t))));
    if (cache != nullptr)
      std::fill_n(cache.get(), CachedColors, ~std::uint64_t{0});
    const auto nearest = [&](const PixelPacket &p)
    {
      const std::uint64_t key = std::uint64_t{p.red} << 16 | std::uint64_t{p.green} << 8 | p.blue;
      std::uint64_t *entry =
          cache == nullptr ? nullptr : &cache.get()[(key * 2654435761U >> 12) & (CachedColors - 1)];
      if (entry != nullptr && (*entry >> 8) == key)
        return static_cast<unsigned long>(*entry & 0xff);
      const unsigned long index = NearestColorIndex(image, cube, p.red, p.green, p.blue);
      if (entry != nullptr)
        *entry = key << 8 | index;
      return index;
    };
    const long rows = static_cast<long>(image->rows);
    for (long y = 0; y < rows; y++)
    {
      PixelPacket *q = GetImagePixels(image, 0, y, image->columns, 1);
      IndexPacket *indexes = GetIndexes(image);
      if (q == nullptr || indexes == nullptr)
        return false;
      for (unsigned long x = 0; x < image->columns;)
      {
        unsigned long count = 1;
        while (x + count < image->columns && SameColor(q[x], q[x + count]))
          count++;
        const unsigned long index = nearest(q[x]);
        const PixelPacket &color = image->colormap[index];
        for (unsigned long i = x; i < x + count; i++)
        {
          indexes[i] = static_cast<IndexPacket>(index);
          if (!info.measure_error)
          {
            q[i].red = color.red;
            q[i].green = color.green;
            q[i].blue = color.blue;
          }
        }
        x += count;
      }
      if (!SyncImagePixels(image))
        return false;
      if (monitor && QuantumTick(y, image->rows) &&
          !ReportProgress("Assign/Image", y, image->rows, &image->exception))
        break;
    }
  }
  bool recolored = false;
  const unsigned long number_colors =
      info.number_colors == 0 || info.number_colors > MaxColormapSize ? MaxColormapSize
                                                                      : info.number_colors;
  if (info.colorspace == GRAYColorspace && number_colors == 2)
  {
    for (unsigned int i = 0; i < image->colors; i++)
    {
      PixelPacket &entry = image->colormap[i];
      const Quantum level = PixelIntensityToQuantum(entry) > 126 ? MaxSample : 0;
      entry.red = entry.green = entry.blue = level;
    }
    recolored = true;
  }
  if (info.measure_error)
  {
    GetImageQuantizeError(image);
    recolored = true;
  }
  // Assignment already wrote the entries' colours, unless errors were measured
  // or the colormap changed since.
  image->storage_class = PseudoClass;
  if (recolored && !SyncImage(image))
    return false;
  return true;
}

unsigned long RequestedColors(const QuantizeInfo *quantize_info)
{
  const unsigned long n = quantize_info->number_colors;
  return n == 0 || n > MaxColormapSize ? MaxColormapSize : n;
}

// 1 plus the number of base-4 digits of the colour count, one less with
// dithering, two more for a palette source.
unsigned long AutomaticDepth(unsigned long number_colors, bool dither, bool pseudo_class)
{
  unsigned long depth = 1;
  for (unsigned long colors = number_colors; colors != 0; colors >>= 2)
    depth++;
  if (dither)
    depth--;
  if (pseudo_class)
    depth += 2;
  return depth;
}

bool QuantizeSingle(const QuantizeInfo *quantize_info, Image *image)
{
  const unsigned long number_colors = RequestedColors(quantize_info);
  if (image->storage_class == PseudoClass && image->colors <= number_colors)
    return true;
  const unsigned long depth = quantize_info->tree_depth != 0
                                  ? quantize_info->tree_depth
                                  : AutomaticDepth(number_colors, quantize_info->dither != 0,
                                                   image->storage_class == PseudoClass);
  CubeHandle cube = GetCubeInfo(quantize_info, depth);
  if (cube == nullptr)
    ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                         "UnableToQuantizeImage");
  if (!ClassifyImageColors(cube.get(), image, &image->exception, true))
    return false;
  ReduceImageColors(cube.get(), number_colors, &image->exception);
  return AssignImageColors(cube.get(), image, true);
}
} // namespace

void GetQuantizeInfo(QuantizeInfo *quantize_info)
{
  *quantize_info = QuantizeInfo{};
  quantize_info->number_colors = MaxColormapSize;
  quantize_info->dither = 1;
  quantize_info->colorspace = RGBColorspace;
  quantize_info->signature = QuarleSignature;
}

QuantizeInfo *CloneQuantizeInfo(const QuantizeInfo *quantize_info)
{
  auto *clone = static_cast<QuantizeInfo *>(AcquireMemory(sizeof(QuantizeInfo)));
  if (clone == nullptr)
    QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed",
                     "UnableToAllocateQuantizeInfo");
  GetQuantizeInfo(clone);
  if (quantize_info == nullptr)
    return clone;
  clone->number_colors = quantize_info->number_colors;
  clone->tree_depth = quantize_info->tree_depth;
  clone->dither = quantize_info->dither;
  clone->colorspace = quantize_info->colorspace;
  clone->measure_error = quantize_info->measure_error;
  return clone;
}

void DestroyQuantizeInfo(QuantizeInfo *quantize_info)
{
  ReleaseMemory(&quantize_info);
}

bool QuantizeImage(const QuantizeInfo *quantize_info, Image *image)
{
  const ColorspaceType colorspace = quantize_info->colorspace;
  if (colorspace == RGBColorspace)
    return QuantizeSingle(quantize_info, image);
  if (!SetImageColorspace(image, colorspace))
    return false;
  const bool quantized = QuantizeSingle(quantize_info, image);
  return TransformRGBImage(image, colorspace) && quantized;
}

bool QuantizeImages(const QuantizeInfo *quantize_info, Image *images)
{
  if (images == nullptr)
    return false;
  if (images->next == nullptr)
    return QuantizeImage(quantize_info, images);
  const unsigned long number_colors = RequestedColors(quantize_info);
  bool pseudo_class = false;
  unsigned long number_images = 0;
  for (Image *image = images; image != nullptr; image = image->next)
  {
    pseudo_class = pseudo_class || image->storage_class == PseudoClass;
    number_images++;
  }
  const unsigned long depth =
      quantize_info->tree_depth != 0
          ? quantize_info->tree_depth
          : AutomaticDepth(number_colors, quantize_info->dither != 0, pseudo_class);
  CubeHandle cube = GetCubeInfo(quantize_info, depth);
  if (cube == nullptr)
    ThrowBinaryException(&images->exception, ResourceLimitError, "MemoryAllocationFailed",
                         "UnableToQuantizeImageSequence");
  const ColorspaceType colorspace = quantize_info->colorspace;
  if (colorspace != RGBColorspace)
    for (Image *image = images; image != nullptr; image = image->next)
      if (!SetImageColorspace(image, colorspace))
        return false;
  // The frames report no progress of their own: the sequence reports one step
  // per frame instead, and the process-wide hook is left alone.
  long i = 0;
  for (Image *image = images; image != nullptr; image = image->next, i++)
  {
    if (!ClassifyImageColors(cube.get(), image, &image->exception, false))
      return false;
    if (!ReportProgress("Classify/Image", i, number_images, &image->exception))
      break;
  }
  ReduceImageColors(cube.get(), number_colors, &images->exception);
  i = 0;
  for (Image *image = images; image != nullptr; image = image->next, i++)
  {
    if (!AssignImageColors(cube.get(), image, false))
      return false;
    if (colorspace != RGBColorspace && !TransformRGBImage(image, colorspace))
      return false;
    if (!ReportProgress("Assign/Image", i, number_images, &image->exception))
      break;
  }
  return true;
}

bool MapImage(Image *image, const Image *map_image, bool dither)
{
  if (map_image == nullptr)
    return false;
  QuantizeInfo quantize_info;
  GetQuantizeInfo(&quantize_info);
  quantize_info.dither = dither;
  quantize_info.colorspace = image->matte ? TransparentColorspace : RGBColorspace;
  CubeHandle cube = GetCubeInfo(&quantize_info, MaxTreeDepth);
  if (cube == nullptr)
    ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                         "UnableToMapImage");
  if (!ClassifyImageColors(cube.get(), map_image, &image->exception, true))
    return false;
  // A colormap holds at most 256 entries: a richer map image is reduced first.
  ReduceImageColors(cube.get(), MaxColormapSize, &image->exception);
  return AssignImageColors(cube.get(), image, true);
}

bool MapImages(Image *images, const Image *map_image, bool dither)
{
  if (images == nullptr)
    return false;
  QuantizeInfo quantize_info;
  GetQuantizeInfo(&quantize_info);
  quantize_info.dither = dither;
  if (map_image == nullptr)
  {
    for (Image *image = images; image != nullptr; image = image->next)
      if (image->matte)
        quantize_info.colorspace = TransparentColorspace;
    return QuantizeImages(&quantize_info, images);
  }
  CubeHandle cube = GetCubeInfo(&quantize_info, MaxTreeDepth);
  if (cube == nullptr)
    ThrowBinaryException(&images->exception, ResourceLimitError, "MemoryAllocationFailed",
                         "UnableToMapImageSequence");
  if (!ClassifyImageColors(cube.get(), map_image, &images->exception, true))
    return false;
  ReduceImageColors(cube.get(), MaxColormapSize, &images->exception);
  for (Image *image = images; image != nullptr; image = image->next)
  {
    cube->quantize_info.colorspace = image->matte ? TransparentColorspace : RGBColorspace;
    if (!AssignImageColors(cube.get(), image, true))
      return false;
  }
  return true;
}

bool CompressImageColormap(Image *image)
{
  if (!IsPaletteImage(image, &image->exception))
    return true;
  QuantizeInfo quantize_info;
  GetQuantizeInfo(&quantize_info);
  quantize_info.number_colors = image->colors;
  quantize_info.tree_depth = MaxTreeDepth;
  return QuantizeImage(&quantize_info, image);
}

bool GetImageQuantizeError(Image *image)
{
  image->total_colors = GetNumberColors(image, nullptr, &image->exception);
  image->error = ImageErrorInfo{};
  if (image->storage_class == DirectClass)
    return true;
  double total = 0.0, maximum = 0.0;
  for (long y = 0; y < static_cast<long>(image->rows); y++)
  {
    const PixelPacket *p = AcquireImagePixels(image, 0, y, image->columns, 1, &image->exception);
    const IndexPacket *indexes = GetIndexes(image);
    if (p == nullptr || indexes == nullptr)
      return false;
    for (unsigned long x = 0; x < image->columns; x++)
    {
      const PixelPacket &entry = image->colormap[indexes[x] < image->colors ? indexes[x] : 0];
      const double blue = static_cast<double>(p[x].blue) - entry.blue;
      const double green = static_cast<double>(p[x].green) - entry.green;
      const double red = static_cast<double>(p[x].red) - entry.red;
      const double distance = blue * blue + green * green + red * red;
      total += distance;
      maximum = std::max(maximum, distance);
    }
  }
  // Distances are normalised by the largest possible one, 3 x 65536.
  constexpr double Normalize = 1.0 / MaxDistance;
  image->error.mean_error_per_pixel =
      total / (static_cast<double>(image->columns) * static_cast<double>(image->rows));
  image->error.normalized_mean_error = image->error.mean_error_per_pixel * Normalize;
  image->error.normalized_maximum_error = maximum * Normalize;
  return true;
}

bool DitherImage(Image *image)
{
  static constexpr unsigned char Threshold[8][8] = {
      {0, 192, 48, 240, 12, 204, 60, 252},  {128, 64, 176, 112, 140, 76, 188, 124},
      {32, 224, 16, 208, 44, 236, 28, 220}, {160, 96, 144, 80, 172, 108, 156, 92},
      {8, 200, 56, 248, 4, 196, 52, 244},   {136, 72, 184, 120, 132, 68, 180, 116},
      {40, 232, 24, 216, 36, 228, 20, 212}, {168, 104, 152, 88, 164, 100, 148, 84}};
  if (!NormalizeImage(image))
    return false;
  if (!AllocateImageColormap(image, 2))
    ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                         "UnableToDitherImage");
  image->colormap[0] = PixelPacket{0, 0, 0, FullyOpaque};
  image->colormap[1] = PixelPacket{MaxSample, MaxSample, MaxSample, FullyOpaque};
  for (long y = 0; y < static_cast<long>(image->rows); y++)
  {
    PixelPacket *q = GetImagePixels(image, 0, y, image->columns, 1);
    IndexPacket *indexes = GetIndexes(image);
    if (q == nullptr || indexes == nullptr)
      return false;
    for (unsigned long x = 0; x < image->columns; x++)
    {
      const unsigned int intensity = static_cast<unsigned int>(
          0.114 * q[x].blue + 0.587 * q[x].green + 0.299 * q[x].red + 0.5);
      const IndexPacket index = Threshold[y & 7][x & 7] < intensity ? 1 : 0;
      indexes[x] = index;
      const PixelPacket &color = image->colormap[index];
      q[x].red = color.red;
      q[x].green = color.green;
      q[x].blue = color.blue;
    }
    if (!SyncImagePixels(image))
      return false;
    if (QuantumTick(y, image->rows) &&
        !ReportProgress("Dither/Image", y, image->rows, &image->exception))
      break;
  }
  return true;
}

bool SetImageDepth(Image *image, unsigned long depth)
{
  // Every sample holds 8 bits, so only the depth to write changes; deeper
  // requests round up to the next size a writer knows. A palette image has its
  // pixels refreshed from its colormap (up to 16 bits) and is requantized for
  // the new depth; its colormap never exceeds 256 entries, so its colours stay
  // as they are.
  image->depth = SampleDepth;
  if (depth != 0 && depth != SampleDepth && image->storage_class == PseudoClass)
  {
    if (depth <= 16 && !SyncImage(image))
      return false;
    QuantizeInfo quantize_info;
    GetQuantizeInfo(&quantize_info);
    quantize_info.number_colors = depth > 8 && depth <= 16 ? 65536 : 256;
    quantize_info.tree_depth = 8;
    if (!QuantizeImage(&quantize_info, image))
      return false;
  }
  if (depth > 16)
    image->depth = 32;
  else if (depth > 8)
    image->depth = 16;
  return true;
}
