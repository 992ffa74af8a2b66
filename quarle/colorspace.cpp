// Colourspace transforms: RGB to and from gray, CMYK, HSL, HWB and the linear
// (table-driven) colourspaces, on pixels or on colormaps.
#include "quarle/colorspace.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <vector>

#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/color_noise.h"
#include "quarle/gray_row_kernels.h"
#include "quarle/rowloop.h"

namespace
{
constexpr const char *kForwardTag = "RGBTransform/Image";
constexpr const char *kInverseTag = "Transform/Image";

// Entry i of a map: what input value i adds to output components 1, 2 and 3.
struct Contribution
{
  // The letters here pick the output, whereas in TransformMaps the same letters pick the input:
  // maps.y[i].x is what a green sample of i adds to output 1.
  double x, y, z;
};

// The three per-input maps of one transform (x: red, y: green, z: blue) and
// the offsets added to the outputs.
struct TransformMaps
{
  // Samples index these arrays directly, so each needs an entry for all 256 values of an 8-bit
  // Quantum.
  std::array<Contribution, 256> x, y, z;
  Contribution offset;
};

// The byte tables of the YCC and sRGB inverses, written as runs: a range
// first..last, one entry each (count 0), or first repeated count times.
struct Run
{
  // A nonzero count makes last meaningless: {245, 0, 2} stands for 245, 245, while {0, 30, 0}
  // stands for the 31 values 0 to 30. A range includes both its ends.
  int first, last, count;
};

// Neighbouring ranges that share an end repeat that value, and a gap between them skips one: 31 is
// left out, so index 31 holds 32, while 176 closes one range, opens the next and fills indexes 167
// and 168. The values never decrease, so a larger sum never gives a darker sample.
constexpr Run kYCCRuns[] = {
    {0, 30, 0},    {32, 43, 0},   {45, 54, 0},   {56, 64, 0},   {66, 74, 0},   {76, 84, 0},
    {86, 95, 0},   {97, 108, 0},  {110, 127, 0}, {129, 176, 0}, {176, 193, 0}, {193, 201, 0},
    {201, 207, 0}, {207, 211, 0}, {211, 215, 0}, {215, 218, 0}, {218, 221, 0}, {221, 224, 0},
    {224, 226, 0}, {226, 228, 0}, {228, 230, 0}, {230, 232, 0}, {232, 234, 0}, {234, 236, 0},
    {236, 237, 0}, {237, 238, 0}, {238, 240, 0}, {240, 241, 0}, {241, 242, 0}, {242, 243, 0},
    {243, 244, 0}, {244, 245, 0}, {245, 0, 2},   {246, 0, 2},   {247, 0, 3},   {248, 0, 3},
    {249, 0, 4},   {250, 0, 4},   {251, 0, 5},   {252, 0, 5},   {253, 0, 13},  {254, 0, 19},
    {255, 0, 28}};

// The same notation with another curve. Here 29 ends the first range and opens the second, so it
// fills indexes 29 and 30, and 255 fills just the last three entries, 344 to 346.
constexpr Run kSRGBRuns[] = {
    {0, 29, 0},    {29, 63, 0},   {65, 93, 0},   {95, 112, 0},  {114, 133, 0}, {135, 175, 0},
    {175, 187, 0}, {187, 194, 0}, {194, 199, 0}, {199, 203, 0}, {203, 207, 0}, {207, 210, 0},
    {210, 213, 0}, {213, 215, 0}, {215, 218, 0}, {218, 220, 0}, {220, 222, 0}, {222, 223, 0},
    {223, 225, 0}, {225, 227, 0}, {227, 228, 0}, {228, 229, 0}, {229, 230, 0}, {230, 232, 0},
    {232, 233, 0}, {233, 234, 0}, {234, 235, 0}, {235, 0, 2},   {236, 0, 2},   {237, 0, 2},
    {238, 0, 3},   {239, 0, 2},   {240, 0, 3},   {241, 0, 2},   {242, 0, 3},   {243, 0, 4},
    {244, 0, 3},   {245, 0, 4},   {246, 0, 3},   {247, 0, 5},   {248, 0, 4},   {249, 0, 6},
    {250, 0, 6},   {251, 0, 6},   {252, 0, 9},   {253, 0, 9},   {254, 0, 12},  {255, 0, 3}};

// The inverse sums of YCC and sRGB index tables of 347 entries (0..346).
constexpr int kTableSize = 347;

// Gives the expanded length of a run list at compile time, counting a range as last - first + 1
// and a repeat as its count.
template <std::size_t N> constexpr int CountRuns(const Run (&runs)[N])
{
  int count = 0;
  for (const Run &run : runs)
    count += run.count != 0 ? run.count : run.last - run.first + 1;
  return count;
}
// ExpandRuns starts from a zeroed table and doesn't check its length. A run list that came out too
// short would compile without these checks and leave zeros at the top, turning the largest sums
// black.
static_assert(CountRuns(kYCCRuns) == kTableSize, "YCC table size");
static_assert(CountRuns(kSRGBRuns) == kTableSize, "sRGB table size");

// Unrolls the runs in order into a flat table that Transformer::Finish can index directly. It must
// read count the same way as CountRuns, or the size checks above prove nothing.
template <std::size_t N> constexpr std::array<Quantum, kTableSize> ExpandRuns(const Run (&runs)[N])
{
  std::array<Quantum, kTableSize> table{};
  int i = 0;
  for (const Run &run : runs)
  {
    if (run.count != 0)
      for (int n = 0; n < run.count; n++)
        table[i++] = static_cast<Quantum>(run.first);
    else
      for (int v = run.first; v <= run.last; v++)
        table[i++] = static_cast<Quantum>(v);
  }
  return table;
}

constexpr std::array<Quantum, kTableSize> kYCCTable = ExpandRuns(kYCCRuns);
constexpr std::array<Quantum, kTableSize> kSRGBTable = ExpandRuns(kSRGBRuns);

// Forward coefficients: rows are outputs 1, 2, 3; columns the weights of red,
// green and blue; then the offsets of the outputs.
struct Matrix
{
  // The row is the output and the column the input, the transpose of how TransformMaps is laid
  // out; FillForwardMaps turns one into the other.
  double m[3][3];
  double offset[3];
};

// Returns a reference to a static matrix, so the caller may keep it. A value without a case of its
// own gets the YUV matrix, matching the default case of FillInverseMaps. YCC and sRGB must not be
// looked up here, because they would get YUV as well.
const Matrix &ForwardMatrix(ColorspaceType colorspace)
{
  // In the matrices with offsets of 128, the first row sums to 1 and the other two to 0, within
  // rounding of the coefficients. A gray pixel therefore keeps its level and gets centred colour
  // differences: gray 100 becomes 100, 128, 128. The offset lifts differences that may be negative
  // into the sample range.
  static const Matrix ohta = {{{0.33333, 0.33334, 0.33333}, {0.5, 0.0, -0.5}, {-0.25, 0.5, -0.25}},
                              {0.0, 128.0, 128.0}};
  static const Matrix xyz = {{{0.412453, 0.35758, 0.180423},
                              {0.212671, 0.71516, 0.072169},
                              {0.019334, 0.119193, 0.950227}},
                             {0.0, 0.0, 0.0}};
  static const Matrix ycbcr = {
      {{0.299, 0.587, 0.114}, {-0.16873, -0.331264, 0.5}, {0.5, -0.418688, -0.081316}},
      {0.0, 128.0, 128.0}};
  static const Matrix yiq = {
      {{0.299, 0.587, 0.114}, {0.596, -0.274, -0.322}, {0.211, -0.523, 0.312}},
      {0.0, 128.0, 128.0}};
  static const Matrix ypbpr = {
      {{0.299, 0.587, 0.114}, {-0.168736, -0.331264, 0.5}, {0.5, -0.418688, -0.081312}},
      {0.0, 128.0, 128.0}};
  static const Matrix yuv = {
      {{0.299, 0.587, 0.114}, {-0.1474, -0.2895, 0.4369}, {0.615, -0.515, -0.1}},
      {0.0, 128.0, 128.0}};
  switch (colorspace)
  {
  case OHTAColorspace:
    return ohta;
  case XYZColorspace:
    return xyz;
  case YCbCrColorspace:
    return ycbcr;
  case YIQColorspace:
    return yiq;
  case YPbPrColorspace:
    return ypbpr;
  default:
    return yuv;
  }
}

// The photographic (YCC) and sRGB forward maps: the first set for inputs 0..4,
// the second, on the linear segment 1.099 i - 0.099, above.
void FillPhotoMaps(TransformMaps &maps)
{
  static const double first[3][3] = {
      {0.003962014134275617, 0.007778268551236748, 0.001510600706713781},
      {-0.002426619775463276, -0.004763965913702149, 0.007190585689165425},
      {0.006927257754597858, -0.005800713697502058, -0.0011265440570958}};
  static const double second[3][3] = {
      {0.2201118963486454, 0.4321260306242638, 0.08392226148409894},
      {-0.1348122097479598, -0.2646647729834528, 0.3994769827314126},
      {0.3848476530332144, -0.3222618720834477, -0.06258578094976668}};
  // Lets the loop choose the input map by number, so that coefficient column c fills the map of
  // the same input.
  std::array<Contribution, 256> *columns[3] = {&maps.x, &maps.y, &maps.z};
  for (int i = 0; i < 256; i++)
    for (int c = 0; c < 3; c++)
    {
      Contribution &entry = (*columns[c])[i];
      if (i < 5)
        entry = {i * first[0][c], i * first[1][c], i * first[2][c]};
      else
      {
        // Input 5 is the first to come here and is weighted as 1.099 * 5 - 0.099 = 5.396; input 4
        // is still weighted as plain 4.
        const double v = 1.099 * i - 0.099;
        entry = {v * second[0][c], v * second[1][c], v * second[2][c]};
      }
    }
  // The inverse subtracts the same 156 and 137 from components 2 and 3, so a change to one side
  // must be made in FillInverseMaps too.
  maps.offset = {0.0, 156.0, 137.0};
}

// Multiplies out the products for the 256 possible samples once, so that a pixel costs only
// lookups and additions. YCC and sRGB share one set of forward maps and differ only in their
// inverses.
void FillForwardMaps(TransformMaps &maps, ColorspaceType colorspace)
{
  if (colorspace == YCCColorspace || colorspace == sRGBColorspace)
  {
    FillPhotoMaps(maps);
    return;
  }
  const Matrix &matrix = ForwardMatrix(colorspace);
  for (int i = 0; i < 256; i++)
  {
    // Each entry takes one matrix column. For YCbCr, green 200 gives maps.y[200] = {117.4,
    // -66.2528, -83.7376}.
    maps.x[i] = {i * matrix.m[0][0], i * matrix.m[1][0], i * matrix.m[2][0]};
    maps.y[i] = {i * matrix.m[0][1], i * matrix.m[1][1], i * matrix.m[2][1]};
    maps.z[i] = {i * matrix.m[0][2], i * matrix.m[1][2], i * matrix.m[2][2]};
  }
  maps.offset = {matrix.offset[0], matrix.offset[1], matrix.offset[2]};
}

// Inverse maps: outputs are red, green and blue; the constant parts of the
// formulas (2 I - 255, I - 156, I - 137) are folded into the entries.
void FillInverseMaps(TransformMaps &maps, ColorspaceType colorspace)
{
  for (int i = 0; i < 256; i++)
  {
    // Twice the distance of the sample from 127.5, running from -255 to 255. The coefficients
    // multiplied by t are therefore half of those that would apply to the distance itself: 0.701 *
    // t equals 1.402 * (i - 127.5).
    const double t = 2.0 * i - 255.0;
    Contribution &x = maps.x[i], &y = maps.y[i], &z = maps.z[i];
    switch (colorspace)
    {
    case OHTAColorspace:
      x = {double(i), double(i), double(i)};
      y = {0.5 * t, 0.0, -0.5 * t};
      z = {-0.33334 * t, 0.666665 * t, -0.33334 * t};
      break;
    case XYZColorspace:
      x = {3.240479 * i, -0.969256 * i, 0.055648 * i};
      y = {-1.53715 * i, 1.875992 * i, -0.204043 * i};
      z = {-0.498535 * i, 0.041556 * i, 1.057311 * i};
      break;
    case YCbCrColorspace:
    case YPbPrColorspace:
      x = {double(i), double(i), double(i)};
      y = {0.0, -0.172068 * t, 0.886 * t};
      z = {0.701 * t, -0.357068 * t, 0.0};
      break;
    case YIQColorspace:
      x = {double(i), double(i), double(i)};
      y = {0.4781 * t, -0.13635 * t, -0.55185 * t};
      z = {0.3107 * t, -0.3234 * t, 0.8503 * t};
      break;
    case YCCColorspace:
      // The largest contribution of component 1 is 1.3584 * 255 = 346.392, which rounds to 346,
      // the last index of the table. These sums are table indexes rather than samples.
      x = {1.3584 * i, 1.3584 * i, 1.3584 * i};
      y = {0.0, -0.4302726 * (i - 156.0), 2.2179 * (i - 156.0)};
      z = {1.8215 * (i - 137.0), -0.9271435 * (i - 137.0), 0.0};
      break;
    case sRGBColorspace:
      // Component 1 alone can reach 1.402 * 255 = 357.51, past the end of the table, so this
      // inverse depends on the clamp in Finish.
      x = {1.402 * i, 1.402 * i, 1.402 * i};
      y = {0.0, -0.444066 * (i - 156.0), 2.289 * (i - 156.0)};
      z = {1.88 * (i - 137.0), -0.95692 * (i - 137.0), 0.0};
      break;
    default: // YUV and any value not named above
      x = {double(i), double(i), double(i)};
      y = {0.0, -0.1969 * t, 1.01395 * t};
      z = {0.5699 * t, -0.29025 * t, 0.0};
      break;
    }
  }
  // The constants already sit in the entries, so adding an offset here would count them twice.
  maps.offset = {0.0, 0.0, 0.0};
}

// Applies the maps to one pixel (or colormap entry) in place. The forward
// sums are rounded to samples; the inverse sums of YCC and sRGB go through
// their byte tables.
struct Transformer
{
  // Neither pointer is owned; the caller must keep the maps alive until the transform has run.
  const TransformMaps *maps;
  const std::array<Quantum, kTableSize> *table; // null: plain rounding

  // Turns one output sum into a sample. With a table, the sum is clamped to 0..346 and rounded to
  // the nearest index, since the colour differences can push it below zero or well past the end.
  Quantum Finish(double sum) const
  {
    if (table == nullptr)
      return RoundToQuantum(sum);
    int index;
    // Written as a negation so that a NaN would also land on index 0 instead of reaching the cast
    // to int.
    if (!(sum > 0.0))
      index = 0;
    else if (sum > kTableSize - 1)
      index = kTableSize - 1;
    else
      index = static_cast<int>(sum + 0.5);
    return (*table)[index];
  }

  void operator()(PixelPacket &pixel) const
  {
    // All three entries are looked up before any sample is written. Reading pixel.green or
    // pixel.blue is then no longer needed once red has been overwritten. Opacity is left alone.
    const Contribution &x = maps->x[pixel.red];
    const Contribution &y = maps->y[pixel.green];
    const Contribution &z = maps->z[pixel.blue];
    pixel.red = Finish(x.x + y.x + z.x + maps->offset.x);
    pixel.green = Finish(x.y + y.y + z.y + maps->offset.y);
    pixel.blue = Finish(x.z + y.z + z.z + maps->offset.z);
  }
};

// Runs a table transform over the colormap (then refreshing the pixels) or the
// pixels of the image.
bool ApplyTransform(Image *image, const Transformer &transform, const char *tag)
{
  // With a colormap, only its entries in use are converted, and the pixels must then be brought
  // into line with it. The tag is used only on the per-pixel path.
  if (image->storage_class == PseudoClass)
  {
    for (unsigned int i = 0; i < image->colors; i++)
      transform(image->colormap[i]);
    return SyncImage(image);
  }
  return detail::ModifyImageRows(image, tag,
                                 [&transform](PixelPacket *q, IndexPacket *, unsigned long columns)
                                 {
                                   for (unsigned long x = 0; x < columns; x++)
                                     transform(q[x]);
                                 });
}

bool RGBToGray(Image *image)
{
  // An image that is already gray is left as it is, without a new colormap or a pass over the
  // rows.
  if (IsGrayImage(image, &image->exception))
    return true;
  if (!AllocateImageColormap(image, 256))
  {
    // The pixels still hold their colours; only the colormap is gone.
    image->storage_class = DirectClass;
    // Goes with the missing colormap: loops bounded by colors, such as the one in ApplyTransform,
    // then touch no entry.
    image->colors = 0;
    ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                         "UnableToTransformColorspace");
  }
  return detail::ModifyImageRows(image, kForwardTag, gray_row::GrayRow);
}

// RGB to CMYK. The colour samples are reduced by black, 255 (c - k) / (255 - k)
// in whole numbers, so that the inverse below (the one other readers use)
// gives back the RGB samples exactly.
bool RGBToCMYK(Image *image)
{
  // Black is stored in the opacity of each pixel and alpha in its index, so a pixel can no longer
  // refer to a colormap entry.
  if (!detail::MakeDirectClass(image))
    return false;
  // Set before the rows are visited, because the indexes serve as the alpha channel only under
  // CMYK.
  image->colorspace = CMYKColorspace;
  return detail::ModifyImageRows(image, kForwardTag,
                                 [](PixelPacket *q, IndexPacket *indexes, unsigned long columns)
                                 {
                                   for (unsigned long x = 0; x < columns; x++)
                                   {
                                     int c = 255 - q[x].red, m = 255 - q[x].green,
                                         y = 255 - q[x].blue;
                                     // Black is the part common to all three inks. RGB (200, 100,
                                     // 50) gives inks 55, 155, 205 and k = 55, which the divisions
                                     // below reduce to 0, 127, 191.
                                     const int k = std::min(c, std::min(m, y));
                                     // Only pure black has k = 255, and the division below would
                                     // then be by zero. The inverse multiplies by 255 - k = 0, so
                                     // the zero inks still read back as black.
                                     if (k == 255)
                                       c = m = y = 0;
                                     else
                                     {
                                       // The truncation matters. It rounds 255 minus the ink up,
                                       // and the inverse, which truncates too, then lands on the
                                       // old sample: 127 with k = 55 gives 128 * 200 / 255 = 100.
                                       // Rounding to nearest here could store 128 and read back
                                       // 99.
                                       c = 255 * (c - k) / (255 - k);
                                       m = 255 * (m - k) / (255 - k);
                                       y = 255 * (y - k) / (255 - k);
                                     }
                                     // Alpha must move to the indexes before black overwrites the
                                     // opacity below.
                                     if (indexes != nullptr)
                                       indexes[x] = q[x].opacity;
                                     q[x].red = static_cast<Quantum>(c);
                                     q[x].green = static_cast<Quantum>(m);
                                     q[x].blue = static_cast<Quantum>(y);
                                     q[x].opacity = static_cast<Quantum>(k);
                                   }
                                 });
}

bool CMYKToRGB(Image *image)
{
  if (!detail::MakeDirectClass(image))
    return false;
  // The indexes hold the alpha only while the field says CMYK.
  image->colorspace = CMYKColorspace;
  const bool matte = image->matte != 0;
  const bool ok = detail::ModifyImageRows(
      image, kInverseTag,
      [matte](PixelPacket *q, IndexPacket *indexes, unsigned long columns)
      {
        for (unsigned long x = 0; x < columns; x++)
        {
          // Black is read first because the last statement of the loop replaces it with alpha.
          const int k = q[x].opacity;
          // Undoes the reduction by black with truncating division: ink 191 with k = 55 gives 64 *
          // 200 / 255 = 50. The product stays within 0..255, so the cast loses nothing.
          q[x].red = static_cast<Quantum>((255 - q[x].red) * (255 - k) / 255);
          q[x].green = static_cast<Quantum>((255 - q[x].green) * (255 - k) / 255);
          q[x].blue = static_cast<Quantum>((255 - q[x].blue) * (255 - k) / 255);
          // Opacity held black until now, so it has to be replaced even when there is no alpha to
          // restore; otherwise black would be taken for transparency.
          q[x].opacity = (matte && indexes != nullptr) ? indexes[x] : FullyOpaque;
        }
      });
  // Changed only after the pass, since the rows need the field to say CMYK while the alpha is read
  // from the indexes. It is set even if the pass failed.
  image->colorspace = RGBColorspace;
  return ok;
}

// HSL and HWB keep their three components, each scaled to 0..255, in red,
// green and blue. The HWB hue (0..6) is stored as a fraction of a turn, so
// that the two directions undo each other; a hue that rounds to 0 on a
// coloured pixel is stored as a full turn, since 0 would read back as gray.
bool RGBToHue(Image *image, ColorspaceType colorspace)
{
  if (!detail::MakeDirectClass(image))
    return false;
  const bool hsl = colorspace == HSLColorspace;
  const bool ok =
      detail::ModifyImageRows(image, kForwardTag,
                              [hsl](PixelPacket *q, IndexPacket *, unsigned long columns)
                              {
                                for (unsigned long x = 0; x < columns; x++)
                                {
                                  // The three results are gathered here so that the samples stay
                                  // intact until the whole colour, including the gray test, has
                                  // been worked out.
                                  double a, b, c;
                                  if (hsl)
                                    TransformHSL(q[x].red, q[x].green, q[x].blue, &a, &b, &c);
                                  else
                                  {
                                    TransformHWB(q[x].red, q[x].green, q[x].blue, &a, &b, &c);
                                    // Gray is decided from the samples, because a hue near 0 can
                                    // also belong to a coloured pixel.
                                    const bool gray =
                                        q[x].red == q[x].green && q[x].red == q[x].blue;
                                    a /= 6.0;
                                    // A hue of 0.01 becomes 255 * 0.01 / 6 = 0.425 and would round
                                    // to 0. Stored as 255 instead, it reads back as 6.0, the same
                                    // red end of the circle.
                                    if (!gray && RoundToQuantum(255.0 * a) == 0)
                                      a = 1.0;
                                  }
                                  q[x].red = RoundToQuantum(255.0 * a);
                                  q[x].green = RoundToQuantum(255.0 * b);
                                  q[x].blue = RoundToQuantum(255.0 * c);
                                }
                              });
  image->colorspace = RGBColorspace;
  return ok;
}

bool HueToRGB(Image *image, ColorspaceType colorspace)
{
  if (!detail::MakeDirectClass(image))
    return false;
  const bool hsl = colorspace == HSLColorspace;
  const bool ok =
      detail::ModifyImageRows(image, kInverseTag,
                              [hsl](PixelPacket *q, IndexPacket *, unsigned long columns)
                              {
                                constexpr double kScale = 1.0 / 255.0;
                                for (unsigned long x = 0; x < columns; x++)
                                {
                                  // All three components are copied out first, because the calls
                                  // below write their results into the samples these were read
                                  // from.
                                  const double a = q[x].red * kScale, b = q[x].green * kScale,
                                               c = q[x].blue * kScale;
                                  if (hsl)
                                    HSLTransform(a, b, c, &q[x].red, &q[x].green, &q[x].blue);
                                  else
                                    HWBTransform(6.0 * a, b, c, &q[x].red, &q[x].green, &q[x].blue);
                                }
                              });
  image->colorspace = RGBColorspace;
  return ok;
}

} // namespace

// Takes the samples to be RGB without consulting image->colorspace, so a second call would convert
// samples that are already converted. SetImageColorspace first brings other spaces back to RGB.
// Gray, CMYK, HSL and HWB have routines of their own; the remaining values go through the lookup
// maps, those without a matrix as YUV.
bool RGBTransformImage(Image *image, ColorspaceType colorspace)
{
  switch (colorspace)
  {
  case RGBColorspace:
  case TransparentColorspace:
    return true;
  case GRAYColorspace:
    return RGBToGray(image);
  case CMYKColorspace:
    return RGBToCMYK(image);
  case HSLColorspace:
  case HWBColorspace:
    return RGBToHue(image, colorspace);
  default:
    break;
  }
  // The maps hold 769 contributions of three doubles, about 18 KB, so they go on the heap. The
  // nothrow form lets a failed allocation be reported through the image's exception.
  std::unique_ptr<TransformMaps> maps(new (std::nothrow) TransformMaps);
  // The next statement dereferences maps, so the macro has to leave the function here.
  if (maps == nullptr)
    ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                         "UnableToTransformColorspace");
  FillForwardMaps(*maps, colorspace);
  return ApplyTransform(image, Transformer{maps.get(), nullptr}, kForwardTag);
}

// The colorspace argument names what the samples hold now, not what they should become. The linear
// spaces mirror RGBTransformImage, with inverse maps and, for YCC and sRGB, a table after the
// sums.
bool TransformRGBImage(Image *image, ColorspaceType colorspace)
{
  switch (colorspace)
  {
  case RGBColorspace:
  case GRAYColorspace:
  case TransparentColorspace:
    return true;
  case CMYKColorspace:
    return CMYKToRGB(image);
  case HSLColorspace:
  case HWBColorspace:
    return HueToRGB(image, colorspace);
  default:
    break;
  }
  std::unique_ptr<TransformMaps> maps(new (std::nothrow) TransformMaps);
  if (maps == nullptr)
    ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                         "UnableToSetImageColorspace");
  FillInverseMaps(*maps, colorspace);
  // Stays null for the spaces whose sums are already samples and need only rounding.
  const std::array<Quantum, kTableSize> *table = nullptr;
  if (colorspace == YCCColorspace)
    table = &kYCCTable;
  else if (colorspace == sRGBColorspace)
    table = &kSRGBTable;
  const bool ok = ApplyTransform(image, Transformer{maps.get(), table}, kInverseTag);
  image->colorspace = RGBColorspace;
  return ok;
}

// Goes through RGB whenever neither end is RGB-like: CMYK to HSL runs CMYKToRGB and then RGBToHue.
// If the second step fails, the first is not undone, so the pixels no longer hold their former
// space.
bool SetImageColorspace(Image *image, ColorspaceType colorspace)
{
  if (image->colorspace == colorspace)
    return true;
  // The current space is passed as the source; the requested one needs no forward step.
  if (colorspace == RGBColorspace || colorspace == TransparentColorspace)
    return TransformRGBImage(image, image->colorspace);
  const ColorspaceType from = image->colorspace;
  if (from == RGBColorspace || from == TransparentColorspace || from == GRAYColorspace)
    return RGBTransformImage(image, colorspace);
  // Stops here on failure, since the forward step would otherwise treat partly converted samples
  // as RGB.
  if (!TransformRGBImage(image, from))
    return false;
  return RGBTransformImage(image, colorspace);
}
