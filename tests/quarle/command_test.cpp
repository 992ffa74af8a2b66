// The option walk over one image: one row per operation against the direct
// call it stands for, the settings and their value words, the shared geometry
// scratch, the region, the closing steps, and hostile vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/common/pixel_fixture.h"
#include "quarle/quarle.h"
#include "tests/quarle/command_driver.h"
#include "tests/common/scoped_env.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace command_test
{
using ::ScratchFolder;

namespace
{
using command_driver::Words;
using fixture::Rgba;
using fixture::Signature;

// A 16 x 12 landscape picture: a red ramp across, a green ramp down and a
// blue pattern, so that mirrors, turns and filters all change its signature.
ImagePtr Picture(unsigned long columns = 16, unsigned long rows = 12)
{
  // Pixels are pushed row by row, so pixel x,y sits at y * columns + x, which
  // RegionIsCompositedBack relies on. In the 16 x 12 picture red runs from 10 to 235 and green
  // from 5 to 225. Larger pictures push a ramp past 255 (x = 17 gives 265), so the tests that use
  // them check sizes or identity, not colours. Pixel 0,0 is 10, 5, 0, the #0a0500 that the -opaque
  // and -transparent rows name.
  std::vector<PixelPacket> pixels;
  for (unsigned long y = 0; y < rows; y++)
    for (unsigned long x = 0; x < columns; x++)
      pixels.push_back(Rgba(static_cast<int>(x * 15 + 10), static_cast<int>(y * 20 + 5),
                            static_cast<int>(((x + y) * 37) & 0xff)));
  // MakeImage gets columns * rows pixels, 192 at the default size.
  return fixture::MakeImage(columns, rows, pixels);
}

// Runs VarnateImage on the image held by the owner (which may be replaced, or
// become a list of tiles) and answers its result.
bool Varnate(ImageListPtr &image, const std::vector<const char *> &words,
             const ImageInfo *image_info = nullptr)
{
  // The owner lets go before the call because the walk may free this image and store another one
  // in raw. An owner still holding the old pointer would free it a second time.
  Image *raw = image.release();
  const bool done = VarnateImage(image_info, static_cast<int>(words.size()), words.data(), &raw);
  // Whatever the walk left in raw is owned again, also after a failure, so the caller can read the
  // error from the image.
  image.reset(raw);
  return done;
}

// Runs the words on a fresh Picture, so calls never see each other's changes. The picture moves
// into a list owner because an option such as -crop can leave several images. Errors stay in the
// exception of the image returned, which is where Reason looks for them.
ImageListPtr Apply(const std::vector<const char *> &words, bool *done = nullptr,
                   const ImageInfo *image_info = nullptr)
{
  ImageListPtr image(Picture().release());
  const bool result = Varnate(image, words, image_info);
  if (done != nullptr)
    *done = result;
  // The image comes back whether or not the walk succeeded. Tests of failing options depend on
  // that to read its exception and its pixels.
  return image;
}

// A null reason becomes an empty string, since a std::string must not be built from a null
// pointer. The image itself must not be null.
std::string Reason(const Image *image)
{
  return image->exception.reason != nullptr ? image->exception.reason : "";
}

// Seeds the library's generator for the operations that draw random numbers
// and puts the default seed back afterwards.
struct SeededRandom
{
  // Each side of a comparison opens its own scope with this object, so both start from seed 7 and
  // draw the same numbers. One scope around both would let the second side continue where the
  // first stopped.
  SeededRandom() { SeedQuarleRandom(7); }
  ~SeededRandom() { SeedQuarleRandom(1); }
};

// The direct call an option row names, made on the owner's image: true when
// the call answered success.
using DirectCall = bool (*)(ImageListPtr &image, ExceptionInfo *exception);

// One line of the operation table: the words go through the walk and the call does the same work
// by hand on a second copy of the picture. Both must end with the same size and signature.
struct OperationRow
{
  // The pointers are borrowed. The table fills them with string literals, which live as long as
  // the program.
  std::vector<const char *> words;
  // A plain function pointer, so the lambdas in the table cannot capture anything. All they need
  // comes from the two parameters or from constants.
  DirectCall call;
  // The recorded signature of the result, kept only where it guards a
  // rewritten kernel that no other test pins (see the table).
  const char *pinned = nullptr;
};

// Puts the new image an operation made in the owner's place; false for none.
bool Replace(ImageListPtr &image, Image *result)
{
  // With no result the owner keeps its source image, and the false makes the row fail with the
  // text of the exception.
  if (result == nullptr)
    return false;
  // This frees the source image. The operation has already finished by then, because its result is
  // an argument of this function.
  image.reset(result);
  return true;
}

// Looks up a colour for the direct calls. An unknown name fails the test without stopping it, and
// the colour may then be the zeroed one it started as.
PixelPacket Color(const char *name)
{
  PixelPacket color{};
  ScopedException exception;
  // The local exception keeps a failed lookup out of the image under test, whose own exception is
  // compared or printed elsewhere.
  EXPECT_TRUE(QueryColorDatabase(name, &color, exception.get())) << name;
  return color;
}

// The target of -opaque and -transparent: the pixel at 0,0 with the colour
// text parsed over it.
PixelPacket Target(Image *image, const char *name)
{
  // Starting from the pixel means that a field the colour text does not set keeps the value found
  // in the image.
  PixelPacket target = AcquireOnePixel(image, 0, 0, &image->exception);
  EXPECT_TRUE(QueryColorDatabase(name, &target, &image->exception)) << name;
  return target;
}

// The closing colour reduction of the walk with its settings.
bool Reduce(Image *image, unsigned long colors, unsigned int tree_depth = 0,
            unsigned int dither = 1, ColorspaceType colorspace = RGBColorspace)
{
  // The defaults are loaded first so that fields not named below hold valid values; then the four
  // fields the walk's options can change are set. The default arguments stand for a walk with
  // -colors and no other reduction setting.
  QuantizeInfo quantize;
  GetQuantizeInfo(&quantize);
  quantize.number_colors = colors;
  quantize.tree_depth = tree_depth;
  quantize.dither = dither;
  quantize.colorspace = colorspace;
  return QuantizeImage(&quantize, image);
}

// Draws primitive with the walk's drawing defaults as adjust leaves them.
bool Draw(Image *image, const char *primitive, void (*adjust)(DrawInfo *))
{
  // A null source gives default settings, and the drawing record is built from those. Both are
  // freed on return through their owners.
  ImageInfoPtr info(CloneImageInfo(nullptr));
  DrawInfoPtr draw(CloneDrawInfo(info.get(), nullptr));
  // The adjustment comes after the defaults and before the primitive, so it overrides the first
  // and cannot disturb the second.
  adjust(draw.get());
  (void)CloneString(&draw->primitive, primitive);
  return DrawImage(image, draw.get());
}

// Stands in for -crop and, with a geometry of 0x0, for -trim. TransformImage reports through the
// pointer rather than by a result, hence the release before it and the null test after it.
bool Crop(ImageListPtr &image, const char *geometry)
{
  Image *raw = image.release();
  // The second geometry, which would resize, is null, so this is a crop alone.
  TransformImage(&raw, geometry, nullptr);
  image.reset(raw);
  return raw != nullptr;
}

// Each option against the direct call it stands for on the same picture,
// with the same random seed. The signatures kept are those of the resize
// rows: the resize kernels were rewritten for speed, and their own tests
// compare the fast passes with the plain ones, which a change of both would
// pass; the other rewritten kernels (filters, drawing) are pinned by their
// own tests.
const OperationRow kOperationRows[] = {
    {{"-black-threshold", "100"},
     [](ImageListPtr &i, ExceptionInfo *) { return BlackThresholdImage(i.get(), "100"); }},
    {{"-blur", "1"},
     [](ImageListPtr &i, ExceptionInfo *e) { return Replace(i, BlurImage(i.get(), 1, 1, e)); }},
    {{"-border", "2"},
     [](ImageListPtr &i, ExceptionInfo *e)
     {
       // A single number counts for both sides: -border 2 means 2 columns left and right and 2
       // rows above and below, so the picture grows to 20 x 16.
       const RectangleInfo border{2, 2, 0, 0};
       return Replace(i, BorderImage(i.get(), &border, e));
     }},
    {{"-bordercolor", "red", "-border", "1x2"},
     [](ImageListPtr &i, ExceptionInfo *e)
     {
       // The border colour is read from the image, not passed as an argument, so it has to be set
       // before the call.
       i->border_color = Color("red");
       // 1x2 gives different widths for the two directions, which would show up if they were
       // swapped: the result is 18 x 16.
       const RectangleInfo border{1, 2, 0, 0};
       return Replace(i, BorderImage(i.get(), &border, e));
     }},
    {{"-channel", "Red"},
     [](ImageListPtr &i, ExceptionInfo *) { return ChannelImage(i.get(), RedChannel); }},
    {{"-charcoal", "1"},
     [](ImageListPtr &i, ExceptionInfo *e) { return Replace(i, CharcoalImage(i.get(), 1, 1, e)); }},
    {{"-chop", "4x3"},
     [](ImageListPtr &i, ExceptionInfo *e)
     {
       // The offset left out of 4x3 counts as 0,0, and the result is 12 x 9.
       const RectangleInfo chop{4, 3, 0, 0};
       return Replace(i, ChopImage(i.get(), &chop, e));
     }},
    {{"+clip"},
     [](ImageListPtr &i, ExceptionInfo *) { return SetImageClipMask(i.get(), nullptr); }},
    {{"-fill", "blue", "-colorize", "50"},
     [](ImageListPtr &i, ExceptionInfo *e)
     { return Replace(i, ColorizeImage(i.get(), "50", Color("blue"), e)); }},
    {{"-contrast"}, [](ImageListPtr &i, ExceptionInfo *) { return ContrastImage(i.get(), true); }},
    {{"+contrast"}, [](ImageListPtr &i, ExceptionInfo *) { return ContrastImage(i.get(), false); }},
    {{"-convolve", "0 0 0 0 1 0 0 0 0"},
     [](ImageListPtr &i, ExceptionInfo *e)
     {
       // Nine values make a kernel of order 3, the 3 passed below. This one has its 1 in the
       // centre and so reproduces each pixel. The option text separates its values with spaces
       // here and with commas in the next row, and both forms must parse.
       const double kernel[9] = {0, 0, 0, 0, 1, 0, 0, 0, 0};
       return Replace(i, ConvolveImage(i.get(), 3, kernel, e));
     }},
    {{"-convolve", "-1,-1,-1,-1,8,-1,-1,-1,-1"},
     [](ImageListPtr &i, ExceptionInfo *e)
     {
       const double kernel[9] = {-1, -1, -1, -1, 8, -1, -1, -1, -1};
       return Replace(i, ConvolveImage(i.get(), 3, kernel, e));
     }},
    {{"-crop", "8x6+2+3"}, [](ImageListPtr &i, ExceptionInfo *) { return Crop(i, "8x6+2+3"); }},
    {{"-colors", "8", "-cycle", "3"},
     [](ImageListPtr &i, ExceptionInfo *)
     { return CycleColormapImage(i.get(), 3) && Reduce(i.get(), 8); }},
    {{"-depth", "8"}, [](ImageListPtr &i, ExceptionInfo *) { return SetImageDepth(i.get(), 8); }},
    {{"-despeckle"},
     [](ImageListPtr &i, ExceptionInfo *e) { return Replace(i, DespeckleImage(i.get(), e)); }},
    {{"-fill", "red", "-draw", "rectangle 2,2 9,7"},
     [](ImageListPtr &i, ExceptionInfo *)
     { return Draw(i.get(), "rectangle 2,2 9,7", [](DrawInfo *d) { d->fill = Color("red"); }); }},
    {{"-stroke", "yellow", "-strokewidth", "3", "-draw", "line 0,0 15,11"},
     [](ImageListPtr &i, ExceptionInfo *)
     {
       return Draw(i.get(), "line 0,0 15,11",
                   [](DrawInfo *d)
                   {
                     // A drawing setting lives in the walk's drawing record rather than in the
                     // image, so the direct call sets it through the adjust function.
                     d->stroke = Color("yellow");
                     d->stroke_width = 3;
                   });
     }},
    {{"+antialias", "-stroke", "yellow", "-linewidth", "3", "-draw", "line 0,0 15,11"},
     [](ImageListPtr &i, ExceptionInfo *)
     {
       return Draw(i.get(), "line 0,0 15,11",
                   [](DrawInfo *d)
                   {
                     // +antialias is expected to clear both flags, for strokes and for text, and
                     // -linewidth to set the same field as -strokewidth.
                     d->stroke_antialias = 0;
                     d->text_antialias = 0;
                     d->stroke = Color("yellow");
                     d->stroke_width = 3;
                   });
     }},
    {{"-affine", "1,0,0,1,4,2", "-fill", "red", "-draw", "rectangle 0,0 3,3"},
     [](ImageListPtr &i, ExceptionInfo *)
     {
       return Draw(i.get(), "rectangle 0,0 3,3",
                   [](DrawInfo *d)
                   {
                     // An identity matrix with an offset of 4,2: the rectangle from 0,0 to 3,3
                     // lands at 4,2 to 7,5. The matrix must be in place before the primitive is
                     // drawn.
                     d->affine = AffineMatrix{1, 0, 0, 1, 4, 2};
                     d->fill = Color("red");
                   });
     }},
    {{"-edge", "1"},
     [](ImageListPtr &i, ExceptionInfo *e) { return Replace(i, EdgeImage(i.get(), 1, e)); }},
    {{"-emboss", "1"},
     [](ImageListPtr &i, ExceptionInfo *e) { return Replace(i, EmbossImage(i.get(), 1, 1, e)); }},
    {{"-enhance"},
     [](ImageListPtr &i, ExceptionInfo *e) { return Replace(i, EnhanceImage(i.get(), e)); }},
    {{"-equalize"}, [](ImageListPtr &i, ExceptionInfo *) { return EqualizeImage(i.get()); }},
    {{"-flip"},
     [](ImageListPtr &i, ExceptionInfo *e) { return Replace(i, FlipImage(i.get(), e)); }},
    {{"-flop"},
     [](ImageListPtr &i, ExceptionInfo *e) { return Replace(i, FlopImage(i.get(), e)); }},
    {{"-mattecolor", "gray", "-frame", "3x3+1+1"},
     [](ImageListPtr &i, ExceptionInfo *e)
     {
       i->matte_color = Color("gray");
       // The option gives 3x3+1+1, but the record wants the outer size: 16 + 2 * 3 = 22 and 12 + 2
       // * 3 = 18. The two 3s after it place the picture inside the frame, and the two 1s are the
       // bevels.
       const FrameInfo frame{22, 18, 3, 3, 1, 1};
       return Replace(i, FrameImage(i.get(), &frame, e));
     }},
    {{"-gamma", "1.8"},
     [](ImageListPtr &i, ExceptionInfo *) { return GammaCorrectImage(i.get(), "1.8"); }},
    {{"-gaussian", "1"},
     [](ImageListPtr &i, ExceptionInfo *e)
     { return Replace(i, GaussianBlurImage(i.get(), 1, 1, e)); }},
    {{"-geometry", "8x6"},
     [](ImageListPtr &i, ExceptionInfo *e) { return Replace(i, ZoomImage(i.get(), 8, 6, e)); }},
    {{"-implode", "0.5"},
     [](ImageListPtr &i, ExceptionInfo *e) { return Replace(i, ImplodeImage(i.get(), 0.5, e)); }},
    {{"-lat", "3x3+5"},
     [](ImageListPtr &i, ExceptionInfo *e)
     { return Replace(i, AdaptiveThresholdImage(i.get(), 3, 3, 5, e)); }},
    // A percentage offset counts in 2.55ths.
    {{"-lat", "5x5+10%"},
     [](ImageListPtr &i, ExceptionInfo *e)
     { return Replace(i, AdaptiveThresholdImage(i.get(), 5, 5, 25, e)); }},
    {{"-level", "10,200"},
     [](ImageListPtr &i, ExceptionInfo *) { return LevelImage(i.get(), "10,200"); }},
    {{"-median", "1"},
     [](ImageListPtr &i, ExceptionInfo *e)
     { return Replace(i, MedianFilterImage(i.get(), 1, e)); }},
    {{"-modulate", "120,80"},
     [](ImageListPtr &i, ExceptionInfo *) { return ModulateImage(i.get(), "120,80"); }},
    {{"-negate"}, [](ImageListPtr &i, ExceptionInfo *) { return NegateImage(i.get(), false); }},
    {{"+negate"}, [](ImageListPtr &i, ExceptionInfo *) { return NegateImage(i.get(), true); }},
    {{"-noise", "1"},
     [](ImageListPtr &i, ExceptionInfo *e) { return Replace(i, ReduceNoiseImage(i.get(), 1, e)); }},
    {{"+noise", "Impulse"},
     [](ImageListPtr &i, ExceptionInfo *e)
     { return Replace(i, AddNoiseImage(i.get(), ImpulseNoise, e)); }},
    {{"-normalize"}, [](ImageListPtr &i, ExceptionInfo *) { return NormalizeImage(i.get()); }},
    {{"-fill", "red", "-opaque", "#0a0500"},
     [](ImageListPtr &i, ExceptionInfo *)
     { return OpaqueImage(i.get(), Target(i.get(), "#0a0500"), Color("red")); }},
    {{"-ordered-dither", "intensity", "2x2"},
     [](ImageListPtr &i, ExceptionInfo *e)
     { return RandomChannelThresholdImage(i.get(), "intensity", "2x2", e); }},
    {{"-paint", "1"},
     [](ImageListPtr &i, ExceptionInfo *e) { return Replace(i, OilPaintImage(i.get(), 1, e)); }},
    {{"-raise", "2x2"},
     [](ImageListPtr &i, ExceptionInfo *)
     {
       // The two raise rows differ just in the last argument, which follows the sign of the
       // option.
       const RectangleInfo raise{2, 2, 0, 0};
       return RaiseImage(i.get(), &raise, true);
     }},
    {{"+raise", "2x2"},
     [](ImageListPtr &i, ExceptionInfo *)
     {
       const RectangleInfo raise{2, 2, 0, 0};
       return RaiseImage(i.get(), &raise, false);
     }},
    {{"-random-threshold", "all", "20%/80%"},
     [](ImageListPtr &i, ExceptionInfo *e)
     { return RandomChannelThresholdImage(i.get(), "all", "20%/80%", e); }},
    // No resolution counts as 72 dots per inch.
    {{"-resample", "144"},
     [](ImageListPtr &i, ExceptionInfo *e)
     {
       // The new size follows from the resolution: 16 * 144 / 72 = 32 and 12 * 144 / 72 = 24.
       // Filter and blur come from the image, as no option has changed them.
       if (!Replace(i, ResizeImage(i.get(), 32, 24, i->filter, i->blur, e)))
         return false;
       // The new resolution is recorded on the resized image, not on the source, so these lines
       // have to follow the replacement. ResampleUsesTheResolution checks the same two fields
       // after the option.
       i->x_resolution = 144;
       i->y_resolution = 144;
       return true;
     },
     "2a2ce4a136f469155e487bc034317f3b9e5837da0496e0e41c0e837acda37170"},
    {{"-resize", "8x6"},
     [](ImageListPtr &i, ExceptionInfo *e)
     { return Replace(i, ResizeImage(i.get(), 8, 6, i->filter, i->blur, e)); },
     "146ce16d71c1e484cbda442b8e9415ab44ae1b95727f38526dc59e8623ebd27f"},
    {{"-filter", "Point", "-resize", "32x24"},
     [](ImageListPtr &i, ExceptionInfo *e)
     {
       // -filter is a setting that stays on the image until -resize reads it. The direct call
       // passes the filter as an argument too.
       i->filter = PointFilter;
       return Replace(i, ResizeImage(i.get(), 32, 24, PointFilter, i->blur, e));
     },
     "661537fcd58760f13f52067085358f0d242924a8cfb2ad13a84ed39dd41db1c7"},
    {{"-roll", "+3+2"},
     [](ImageListPtr &i, ExceptionInfo *e) { return Replace(i, RollImage(i.get(), 3, 2, e)); }},
    {{"-rotate", "90"},
     [](ImageListPtr &i, ExceptionInfo *e) { return Replace(i, RotateImage(i.get(), 90, e)); }},
    {{"-background", "blue", "-rotate", "30"},
     [](ImageListPtr &i, ExceptionInfo *e)
     {
       // A turn of 30 degrees leaves corners that the picture does not cover, so the background
       // colour shows in the result. It is set on the source before the turn.
       i->background_color = Color("blue");
       return Replace(i, RotateImage(i.get(), 30, e));
     }},
    {{"-sample", "8x6"},
     [](ImageListPtr &i, ExceptionInfo *e) { return Replace(i, SampleImage(i.get(), 8, 6, e)); }},
    {{"-scale", "8x6"},
     [](ImageListPtr &i, ExceptionInfo *e) { return Replace(i, ScaleImage(i.get(), 8, 6, e)); }},
    {{"-segment", "1"},
     [](ImageListPtr &i, ExceptionInfo *)
     { return SegmentImage(i.get(), RGBColorspace, false, 1, 1); }},
    {{"-shade", "30x30"},
     [](ImageListPtr &i, ExceptionInfo *e)
     { return Replace(i, ShadeImage(i.get(), true, 30, 30, e)); }},
    {{"+shade", "30x30"},
     [](ImageListPtr &i, ExceptionInfo *e)
     { return Replace(i, ShadeImage(i.get(), false, 30, 30, e)); }},
    // Without an elevation the light is level.
    {{"-shade", "30"},
     [](ImageListPtr &i, ExceptionInfo *e)
     { return Replace(i, ShadeImage(i.get(), true, 30, 0, e)); }},
    {{"-sharpen", "1"},
     [](ImageListPtr &i, ExceptionInfo *e) { return Replace(i, SharpenImage(i.get(), 1, 1, e)); }},
    {{"-shave", "2x1"},
     [](ImageListPtr &i, ExceptionInfo *e)
     {
       const RectangleInfo shave{2, 1, 0, 0};
       return Replace(i, ShaveImage(i.get(), &shave, e));
     }},
    {{"-shear", "10"},
     [](ImageListPtr &i, ExceptionInfo *e) { return Replace(i, ShearImage(i.get(), 10, 10, e)); }},
    {{"-solarize", "50%"},
     [](ImageListPtr &i, ExceptionInfo *) { return SolarizeImage(i.get(), MaxSample / 2.0); }},
    {{"-spread", "1"},
     [](ImageListPtr &i, ExceptionInfo *e) { return Replace(i, SpreadImage(i.get(), 1, e)); }},
    {{"-swirl", "90"},
     [](ImageListPtr &i, ExceptionInfo *e) { return Replace(i, SwirlImage(i.get(), 90, e)); }},
    {{"-threshold", "128"},
     [](ImageListPtr &i, ExceptionInfo *) { return ChannelThresholdImage(i.get(), "128"); }},
    {{"-thumbnail", "8x6"},
     [](ImageListPtr &i, ExceptionInfo *e)
     { return Replace(i, ThumbnailImage(i.get(), 8, 6, e)); }},
    {{"-affine", "2,0,0,2,0,0", "-transform"},
     [](ImageListPtr &i, ExceptionInfo *e)
     {
       // Scales both directions by two without an offset. In the walk -affine stores this matrix
       // and -transform applies it, so the order of the two words matters.
       const AffineMatrix affine{2, 0, 0, 2, 0, 0};
       return Replace(i, AffineTransformImage(i.get(), &affine, e));
     }},
    {{"-transparent", "#0a0500"},
     [](ImageListPtr &i, ExceptionInfo *)
     { return TransparentImage(i.get(), Target(i.get(), "#0a0500"), FullyTransparent); }},
    {{"-bordercolor", "white", "-border", "3", "-trim"},
     [](ImageListPtr &i, ExceptionInfo *e)
     {
       // The white border gives -trim a uniform edge to take away. Without it there might be
       // nothing to remove, and the row would prove little.
       i->border_color = Color("white");
       const RectangleInfo border{3, 3, 0, 0};
       return Replace(i, BorderImage(i.get(), &border, e)) && Crop(i, "0x0");
     }},
    {{"-type", "Grayscale"},
     [](ImageListPtr &i, ExceptionInfo *) { return SetImageType(i.get(), GrayscaleType); }},
    {{"-unsharp", "1"},
     [](ImageListPtr &i, ExceptionInfo *e)
     { return Replace(i, UnsharpMaskImage(i.get(), 1, 1, 1, 0.05, e)); }},
    {{"-unsharp", "2"},
     [](ImageListPtr &i, ExceptionInfo *e)
     { return Replace(i, UnsharpMaskImage(i.get(), 2, 1, 1, 0.05, e)); }},
    {{"-unsharp", "2x3+0.5+0.1"},
     [](ImageListPtr &i, ExceptionInfo *e)
     { return Replace(i, UnsharpMaskImage(i.get(), 2, 3, 0.5, 0.1, e)); }},
    {{"-wave", "2x8"},
     [](ImageListPtr &i, ExceptionInfo *e) { return Replace(i, WaveImage(i.get(), 2, 8, e)); }},
    {{"-white-threshold", "200"},
     [](ImageListPtr &i, ExceptionInfo *) { return WhiteThresholdImage(i.get(), "200"); }},
    // The region is cut out, negated, and laid back over the full image.
    {{"-matte", "-region", "4x4+2+2", "-negate"},
     [](ImageListPtr &i, ExceptionInfo *e)
     {
       // -matte makes every pixel opaque before the region is cut. Doing it after the cut would
       // leave the piece without the channel that the composite below works with.
       if (!SetImageOpacity(i.get(), FullyOpaque))
         return false;
       i->matte = 1;
       // 4x4+2+2 becomes width, height, x and y. The piece is laid back at the same 2,2 it was cut
       // from.
       const RectangleInfo region{4, 4, 2, 2};
       ImageListPtr area(CropImage(i.get(), &region, e));
       // The null test comes first so that a failed crop makes the row fail instead of
       // dereferencing null.
       return area != nullptr && NegateImage(area.get(), false) &&
              CompositeImage(i.get(), OverComposite, area.get(), 2, 2);
     }},
    {{"-colors", "4"}, [](ImageListPtr &i, ExceptionInfo *) { return Reduce(i.get(), 4); }},
    {{"-monochrome"},
     [](ImageListPtr &i, ExceptionInfo *) { return Reduce(i.get(), 2, 8, 1, GRAYColorspace); }},
    {{"-colorspace", "gray"},
     [](ImageListPtr &i, ExceptionInfo *) { return SetImageColorspace(i.get(), GRAYColorspace); }},
    {{"-colorspace", "yuv", "-colors", "6"},
     [](ImageListPtr &i, ExceptionInfo *) { return Reduce(i.get(), 6, 0, 1, YUVColorspace); }},
    {{"-treedepth", "2", "-colors", "6"},
     [](ImageListPtr &i, ExceptionInfo *) { return Reduce(i.get(), 6, 2); }},
    {{"+dither", "-colors", "6"},
     [](ImageListPtr &i, ExceptionInfo *) { return Reduce(i.get(), 6, 0, 0); }},
};

// Runs both sides of each row on separate copies and compares them. A new operation needs only a
// row in the table, provided its direct call leaves the result in the owner.
TEST(VarnateImage, EachOperationRowMatchesItsDirectCall)
{
  for (const OperationRow &row : kOperationRows)
  {
    const std::string words = Words(row.words);
    bool done = false;
    ImageListPtr image;
    {
      // The inner scope ends the seeding as soon as the walk is done, so the signature and the
      // messages are computed with the default seed back in place.
      SeededRandom seeded;
      image = Apply(row.words, &done);
    }
    EXPECT_TRUE(done) << words << ": " << Reason(image.get());
    ScopedException exception;
    ImageListPtr expected(Picture().release());
    {
      SeededRandom seeded;
      // A direct call reports into this local record or into the image, depending on its
      // signature. This message shows the local one.
      EXPECT_TRUE(row.call(expected, exception.get())) << words << ": " << exception.reason();
    }
    // A crop that returns nothing leaves the owner empty, and the lines below dereference it, so
    // this check has to end the test.
    ASSERT_NE(expected, nullptr) << words;
    // An operation can answer success and still record a warning, which the result alone would
    // hide.
    EXPECT_EQ(exception.get()->severity, UndefinedException) << words << ": " << exception.reason();
    // Sizes are compared ahead of the signature because a wrong size then names itself in the
    // output, while two different signatures say nothing about the cause.
    EXPECT_EQ(image->columns, expected->columns) << words;
    EXPECT_EQ(image->rows, expected->rows) << words;
    const std::string signature = Signature(image.get());
    EXPECT_EQ(signature, Signature(expected.get())) << words;
    if (row.pinned != nullptr)
    {
      // Equality with the direct call cannot notice a change made to both sides, as they run the
      // same kernel. The recorded text can.
      EXPECT_EQ(signature, row.pinned) << words;
    }
  }
}
} // namespace

namespace
{
// Settings that land in the image: the option words and the field they set.
struct SettingRow
{
  std::vector<const char *> words;
  // Each probe converts its field to double, so that integers, enumerations and real numbers share
  // one table.
  double (*probe)(const Image *image);
  double expected;
};

// Several rows fix how odd values are taken. A delay of 20-30 is a range that limits the present
// delay: 10 rises to 20 and 50 falls to 30. A fuzz of 10% is 25.5, a tenth of 255. One number
// given for a primary or for the density also serves as the second. Unknown names do not fail but
// give a default, such as OverComposite for -compose. A colorspace of yuv reaches the image with
// the plus sign and leaves RGB with the minus sign, while cmyk reaches it with both.
const SettingRow kSettingRows[] = {
    {{"-background", "#102030"},
     [](const Image *i) -> double { return i->background_color.green; },
     0x20},
    {{"-bordercolor", "#102030"},
     [](const Image *i) -> double { return i->border_color.blue; },
     0x30},
    {{"-mattecolor", "#102030"}, [](const Image *i) -> double { return i->matte_color.red; }, 0x10},
    {{"-blue-primary", "0.15x0.06"},
     [](const Image *i) { return i->chromaticity.blue_primary.y; },
     0.06},
    {{"-green-primary", "0.3"},
     [](const Image *i) { return i->chromaticity.green_primary.y; },
     0.3},
    {{"-red-primary", "0.64,0.33", "+red-primary"},
     [](const Image *i) { return i->chromaticity.red_primary.x; },
     0.0},
    {{"-white-point", "0.3127x0.329"},
     [](const Image *i) { return i->chromaticity.white_point.x; },
     0.3127},
    {{"-compose", "CopyBlack"}, [](const Image *i) -> double { return i->compose; }, 35},
    {{"-compose", "Foo"}, [](const Image *i) -> double { return i->compose; }, OverComposite},
    {{"-compress", "zip"}, [](const Image *i) -> double { return i->compression; }, 9},
    {{"-compress", "Foo"}, [](const Image *i) -> double { return i->compression; }, 0},
    {{"-compress", "RLE", "+compress"}, [](const Image *i) -> double { return i->compression; }, 0},
    {{"-delay", "10"}, [](const Image *i) -> double { return i->delay; }, 10},
    {{"-delay", "10", "-delay", "20-30"}, [](const Image *i) -> double { return i->delay; }, 20},
    {{"-delay", "50", "-delay", "20-30"}, [](const Image *i) -> double { return i->delay; }, 30},
    {{"-delay", "-5"}, [](const Image *i) -> double { return i->delay; }, 0},
    {{"-delay", "10", "+delay"}, [](const Image *i) -> double { return i->delay; }, 0},
    {{"-density", "144x96"}, [](const Image *i) { return i->y_resolution; }, 96},
    {{"-density", "150"}, [](const Image *i) { return i->y_resolution; }, 150},
    {{"-dispose", "Background"}, [](const Image *i) -> double { return i->dispose; }, 2},
    {{"-dispose", "3"}, [](const Image *i) -> double { return i->dispose; }, 3},
    {{"-dispose", "foo"}, [](const Image *i) -> double { return i->dispose; }, 0},
    {{"-dispose", "none", "+dispose"}, [](const Image *i) -> double { return i->dispose; }, 0},
    {{"-filter", "Foo"}, [](const Image *i) -> double { return i->filter; }, LanczosFilter},
    {{"-filter", "Point", "+filter"}, [](const Image *i) -> double { return i->filter; }, 13},
    {{"-filter", "catrom"}, [](const Image *i) -> double { return i->filter; }, CatromFilter},
    {{"-fuzz", "10%"}, [](const Image *i) { return i->fuzz; }, 25.5},
    {{"-fuzz", "3"}, [](const Image *i) { return i->fuzz; }, 3},
    {{"+gamma", "2.2"}, [](const Image *i) { return i->gamma; }, 2.2},
    {{"-gravity", "SouthEast"}, [](const Image *i) -> double { return i->gravity; }, 9},
    {{"-gravity", "East", "+gravity"}, [](const Image *i) -> double { return i->gravity; }, 0},
    {{"-intent", "Perceptual"}, [](const Image *i) -> double { return i->rendering_intent; }, 2},
    {{"-loop", "3"}, [](const Image *i) -> double { return i->iterations; }, 3},
    {{"-matte"}, [](const Image *i) -> double { return i->matte; }, 1},
    {{"-matte", "+matte"}, [](const Image *i) -> double { return i->matte; }, 0},
    {{"-page", "A4"}, [](const Image *i) -> double { return i->page.height; }, 842},
    {{"-page", "30x20+4-2"}, [](const Image *i) -> double { return i->page.y; }, -2},
    {{"-page", "30x20+4+2", "+page"}, [](const Image *i) -> double { return i->page.width; }, 0},
    {{"-scene", "42"}, [](const Image *i) -> double { return i->scene; }, 42},
    {{"-units", "PixelsPerCentimeter"}, [](const Image *i) -> double { return i->units; }, 2},
    {{"-units", "PixelsPerInch", "+units"}, [](const Image *i) -> double { return i->units; }, 0},
    {{"-virtual-pixel", "Mirror"},
     [](const Image *i) -> double { return GetImageVirtualPixelMethod(i); },
     MirrorVirtualPixelMethod},
    {{"+colorspace", "yuv"}, [](const Image *i) -> double { return i->colorspace; }, YUVColorspace},
    {{"-colorspace", "yuv"}, [](const Image *i) -> double { return i->colorspace; }, RGBColorspace},
    {{"-colorspace", "cmyk"},
     [](const Image *i) -> double { return i->colorspace; },
     CMYKColorspace},
    {{"+colorspace", "cmyk"},
     [](const Image *i) -> double { return i->colorspace; },
     CMYKColorspace},
    {{"-gamma", "1", "+gamma", "1.5"}, [](const Image *i) { return i->gamma; }, 1.5},
};

// Each row starts from a fresh picture, so only its own words can have set the field. The walk
// must also answer success for the rows with unknown names.
TEST(VarnateImage, SettingsReachTheImage)
{
  for (const SettingRow &row : kSettingRows)
  {
    bool done = false;
    ImageListPtr image = Apply(row.words, &done);
    EXPECT_TRUE(done) << Words(row.words) << ": " << Reason(image.get());
    // The comparison allows a few units in the last place, enough for values such as 0.3127 that
    // have no exact binary form.
    EXPECT_DOUBLE_EQ(row.probe(image.get()), row.expected) << Words(row.words);
  }
}

// Settings of the private options, drawing and colour-reduction records: each
// consumes its argument (here an option word, which therefore does not run)
// and leaves the pixels as they were.
TEST(VarnateImage, PrivateSettingsConsumeTheirArgument)
{
  // The signature serves as the detector: if a setting did not take its word, -negate would run as
  // an option and change the pixels.
  const std::string unchanged = Signature(Picture().get());
  const char *const settings[] = {"-box",       "-undercolor",      "-encoding",  "-font",
                                  "-pointsize", "-display",         "-quality",   "-endian",
                                  "-interlace", "-sampling_factor", "-treedepth", "-fill",
                                  "-pen",       "-stroke",          "-linewidth", "-strokewidth",
                                  "-sans",      "-label",           "-comment",   "-scene",
                                  "-loop",      "-colorspace",      "-compose",   "-fuzz"};
  for (const char *setting : settings)
  {
    // Only the pixels are checked, not the result, because the word -negate is no sensible value
    // for many of these settings.
    ImageListPtr image = Apply({setting, "-negate"});
    EXPECT_EQ(Signature(image.get()), unchanged) << setting;
  }
  // The hyphenated spelling is a front-end word: the walk skips it, and the
  // word after it is an option again.
  ImageListPtr negated = Apply({"-sampling-factor", "-negate"});
  // The opposite outcome from the loop above: here -negate does run, since -sampling-factor takes
  // nothing with it.
  EXPECT_NE(Signature(negated.get()), unchanged);
}

TEST(VarnateImage, EmptyVectorDoesNothing)
{
  ImageListPtr image(Picture().release());
  Image *before = image.get();
  // The image stays with its owner during this call because a walk over no words must hand back
  // the very same pointer, as the next line checks. With a count of 0 the vector itself may be
  // null.
  EXPECT_TRUE(VarnateImage(nullptr, 0, nullptr, &before));
  EXPECT_EQ(before, image.get());
  EXPECT_EQ(image->exception.severity, UndefinedException);
}

TEST(VarnateImage, SkipsWordsThatAreNoOptions)
{
  const std::string negated = Signature(Apply({"-negate"}).get());
  // A program name, file names, lone signs and unknown names are skipped.
  ImageListPtr image = Apply({"convert", "in.png", "-", "+", "-nonesuch", "-negate", "out.png"});
  EXPECT_EQ(Signature(image.get()), negated);
  // An unknown word is passed over silently. It must not leave a warning behind, as the image
  // would carry it on to its caller.
  EXPECT_EQ(image->exception.severity, UndefinedException);
}

TEST(VarnateImage, OnlyTheFirstLetterIsCaseSensitive)
{
  const std::string unchanged = Signature(Picture().get());
  const std::string blurred = Signature(Apply({"-blur", "3"}).get());
  // With a capital first letter the word is unknown and skipped, and the 3 after it is then
  // skipped as well, being no option.
  EXPECT_EQ(Signature(Apply({"-Blur", "3"}).get()), unchanged);
  EXPECT_EQ(Signature(Apply({"-BLUR", "3"}).get()), unchanged);
  EXPECT_EQ(Signature(Apply({"-bLUR", "3"}).get()), blurred);
  // Guards the test itself: if the blur left the picture as it was, the comparisons above would
  // hold whatever the walk did.
  EXPECT_NE(blurred, unchanged);
}

TEST(VarnateImage, OptionLengthLimit)
{
  // 1025 characters is the longest word accepted. The string is a named variable because the
  // vector keeps only its pointer.
  const std::string longest(1025, 'x');
  bool done = false;
  ImageListPtr image = Apply({"-label", longest.c_str()}, &done);
  EXPECT_TRUE(done);
  const ImageAttribute *label = GetImageAttribute(image.get(), "label");
  ASSERT_NE(label, nullptr);
  // The label must arrive whole; a shorter length would mean it was cut on the way.
  EXPECT_EQ(std::strlen(label->value), 1025u);

  // One character more refuses the whole vector: not even the option before
  // the long word runs.
  const std::string overlong(1026, 'x');
  // The long word stands last on purpose. If lengths were checked as the walk goes along, -negate
  // would already have changed the picture.
  image = Apply({"-negate", "-label", overlong.c_str()}, &done);
  EXPECT_FALSE(done);
  EXPECT_EQ(image->exception.severity, OptionError);
  EXPECT_EQ(Reason(image.get()), "OptionLengthExceedsLimit");
  EXPECT_EQ(GetImageAttribute(image.get(), "label"), nullptr);
  // The signature of an untouched picture proves that -negate did not run before the refusal.
  EXPECT_EQ(Signature(image.get()), Signature(Picture().get()));
}

TEST(VarnateImage, CommentAndLabelSignForms)
{
  ImageListPtr image = Apply({"-comment", "first", "-comment", "second 100%%"});
  ASSERT_NE(GetImageAttribute(image.get(), "comment"), nullptr);
  // The second comment replaces the first instead of being added to it, and %% turns into a single
  // percent sign because the text goes through formatting.
  EXPECT_STREQ(GetImageAttribute(image.get(), "comment")->value, "second 100%");
  // +comment deletes and takes no word: -negate after it runs.
  image = Apply({"-comment", "x", "+comment", "-negate", "+label"});
  EXPECT_EQ(GetImageAttribute(image.get(), "comment"), nullptr);
  EXPECT_EQ(Signature(image.get()), Signature(Apply({"-negate"}).get()));
}

// Options with a geometry share one scratch that is not cleared between them, so a part left out
// keeps its last value. In the last case the blur leaves 0 and 3, -sharpen 1 writes 1 and 1.0, and
// -lat 4 replaces only the first, giving 4x1. Clearing the scratch for each option would change
// the results of such vectors.
TEST(VarnateImage, GeometryScratchCarriesOver)
{
  // The lat height left out is the 2 the blur left in the scratch.
  const std::string carried = Signature(Apply({"-blur", "0x2", "-lat", "10"}).get());
  EXPECT_EQ(carried, Signature(Apply({"-blur", "0x2", "-lat", "10x2"}).get()));
  // Shows that the height of -lat matters for this picture. Without this check the equality above
  // could hold for any height.
  EXPECT_NE(carried, Signature(Apply({"-blur", "0x2", "-lat", "10x5"}).get()));
  // "sigma 1.0 when absent" is written into the scratch as well.
  EXPECT_EQ(Signature(Apply({"-blur", "0x3", "-sharpen", "1", "-lat", "4"}).get()),
            Signature(Apply({"-blur", "0x3", "-sharpen", "1", "-lat", "4x1"}).get()));
}

TEST(VarnateImage, FrameGeometry)
{
  ImageListPtr image(Picture(100, 50).release());
  ASSERT_TRUE(Varnate(image, {"-frame", "10x10+3+3"})) << Reason(image.get());
  // 100 + 2 * 10 = 120 columns, and below it 50 + 2 * 10 = 70 rows. The numbers after the plus
  // signs do not add to the size.
  EXPECT_EQ(image->columns, 120u);
  EXPECT_EQ(image->rows, 70u);
  // A frame too large for the frame record is refused, not wrapped.
  image.reset(Picture().release());
  // Twice 4000000000 does not fit in 32 bits. A wrapped size could look small and valid, so the
  // option has to fail and leave the 16 columns as they were.
  EXPECT_FALSE(Varnate(image, {"-frame", "4000000000x4000000000"}));
  EXPECT_EQ(image->columns, 16u);
}

TEST(VarnateImage, ResampleUsesTheResolution)
{
  ImageListPtr image(Picture(100, 50).release());
  image->x_resolution = 72;
  image->y_resolution = 72;
  ASSERT_TRUE(Varnate(image, {"-resample", "144"}));
  // 100 * 144 / 72 = 200 columns, and likewise 50 becomes 100 rows.
  EXPECT_EQ(image->columns, 200u);
  EXPECT_EQ(image->rows, 100u);
  EXPECT_EQ(image->x_resolution, 144);
  EXPECT_EQ(image->y_resolution, 144);
  // No resolution counts as 72.
  image.reset(Picture(100, 50).release());
  ASSERT_TRUE(Varnate(image, {"-resample", "144x36"}));
  EXPECT_EQ(image->columns, 200u);
  // Each direction uses its own number: 50 * 36 / 72 = 25 rows, while the columns double as
  // before.
  EXPECT_EQ(image->rows, 25u);
}

TEST(VarnateImage, SizeOptionsAtTheOwnSizeDoNothing)
{
  for (const char *option : {"-geometry", "-resize", "-sample", "-scale", "-thumbnail"})
  {
    ImageListPtr image(Picture().release());
    // Identity is compared instead of pixels, since a copy resized to its own size could have the
    // same signature and still cost a needless pass.
    const Image *before = image.get();
    EXPECT_TRUE(Varnate(image, {option, "16x12"}));
    EXPECT_EQ(image.get(), before) << option;
  }
}

TEST(VarnateImage, RotateConditions)
{
  // "90>" turns only a landscape image, "90<" only a portrait one.
  ImageListPtr portrait(Picture(12, 16).release());
  // A turn always makes a new image, so an unchanged pointer shows that the condition held the
  // turn back.
  const Image *before = portrait.get();
  EXPECT_TRUE(Varnate(portrait, {"-rotate", "90>"}));
  EXPECT_EQ(portrait.get(), before);
  ImageListPtr landscape(Picture().release());
  before = landscape.get();
  EXPECT_TRUE(Varnate(landscape, {"-rotate", "90<"}));
  EXPECT_EQ(landscape.get(), before);
  // The picture is still 16 x 12 here because the turn before was held back, so the condition for
  // landscape now applies.
  EXPECT_TRUE(Varnate(landscape, {"-rotate", "90>"}));
  EXPECT_EQ(landscape->columns, 12u);
  EXPECT_EQ(landscape->rows, 16u);
  // After the last turn the image is 12 x 16, a portrait, so this condition applies. Turning by
  // -90 undoes the 90, and the original signature must return.
  EXPECT_TRUE(Varnate(landscape, {"-rotate", "-90<"}));
  EXPECT_EQ(landscape->columns, 16u);
  EXPECT_EQ(Signature(landscape.get()), Signature(Picture().get()));
}

TEST(VarnateImage, ConvolveTakesOnlyAnOddSquareOfValues)
{
  const std::string unchanged = Signature(Picture().get());
  EXPECT_EQ(Signature(Apply({"-convolve", "0,0,0,0,1,0,0,0,0"}).get()), unchanged);
  EXPECT_EQ(Signature(Apply({"-convolve", "1"}).get()), unchanged);
  // These hold 0, 8, 4, 10 and 0 values. Four is a square, but of an even side, which leaves no
  // centre pixel; the lone comma has a separator and no number.
  for (const char *kernel : {"", "0 0 0 0 1 0 0 0", "1 1 1 1", "1 2 3 4 5 6 7 8 9 10", ","})
  {
    bool done = true;
    ImageListPtr image = Apply({"-convolve", kernel}, &done);
    EXPECT_FALSE(done) << kernel;
    EXPECT_EQ(image->exception.severity, OptionError) << kernel;
    EXPECT_EQ(Signature(image.get()), unchanged) << kernel;
  }
}

TEST(VarnateImage, RegionIsCompositedBack)
{
  // The source is read once, as every call of Picture builds the same pixels.
  const std::vector<PixelPacket> source = fixture::ReadPixels(Picture().get());
  // The result has to be the same with and without matte, although laying the piece back works
  // with opacity.
  for (bool matte : {false, true})
  {
    ImageListPtr image(Picture().release());
    image->matte = matte ? 1 : 0;
    ASSERT_TRUE(Varnate(image, {"-region", "4x3+5+6", "-negate"}));
    ASSERT_EQ(image->columns, 16u);
    const std::vector<PixelPacket> pixels = fixture::ReadPixels(image.get());
    for (long y = 0; y < 12; y++)
      for (long x = 0; x < 16; x++)
      {
        const PixelPacket &p = source[y * 16 + x];
        // 4x3+5+6 covers columns 5 to 8 and rows 6 to 8, with the upper bounds excluded.
        const bool inside = x >= 5 && x < 9 && y >= 6 && y < 9;
        // Pixel 5,6 is 85, 125, 151, so 170, 130, 104 is expected there. Opacity must come back as
        // 0 inside the region, and outside it the whole pixel stays as it was.
        const PixelPacket expected = inside ? Rgba(255 - p.red, 255 - p.green, 255 - p.blue, 0) : p;
        ASSERT_EQ(pixels[y * 16 + x], expected) << x << "," << y << " matte " << matte;
      }
  }
  // +region ends it: the blur works on the whole image again.
  EXPECT_EQ(Signature(Apply({"-region", "4x4", "+region", "-blur", "1"}).get()),
            Signature(Apply({"-blur", "1"}).get()));
  // Errors recorded while a region is in force stay with the image.
  bool done = true;
  ImageListPtr image = Apply({"-region", "4x4", "-convolve", "1 2"}, &done);
  EXPECT_FALSE(done);
  // The full picture must return even after a failure. Four columns here would mean that the
  // cut-out piece was left in its place.
  EXPECT_EQ(image->columns, 16u);
  EXPECT_EQ(Reason(image.get()), "UnableToConvolveImage");
}

TEST(VarnateImage, ClosingColourReduction)
{
  // A palette image of at most 12 colours: -colors 16 only compacts it.
  ImageListPtr image = Apply({"-colors", "12"});
  // The comparison below is about palette images, so the test stops if the first reduction did not
  // make one.
  ASSERT_EQ(image->storage_class, PseudoClass);
  ASSERT_LE(image->colors, 12u);
  const std::string palette = Signature(image.get());
  const unsigned long colors = image->colors;
  // The limit of 16 is above the colours present, so the palette must keep its size and its
  // colours. A fresh quantization could shift them.
  ASSERT_TRUE(Varnate(image, {"-colors", "16"}));
  EXPECT_EQ(image->colors, colors);
  EXPECT_EQ(Signature(image.get()), palette);

  // A DirectClass image is quantized.
  image = Apply({"-colors", "16"});
  EXPECT_EQ(image->storage_class, PseudoClass);
  EXPECT_LE(image->colors, 16u);

  // The caller's monochrome flag reduces to two grays, unless the image is
  // already monochrome.
  ImageInfoPtr info(CloneImageInfo(nullptr));
  // The flag comes from the caller's settings and not from a word. The -label in the vectors below
  // merely gives the walk a word that leaves the pixels alone.
  info->monochrome = 1;
  image = Apply({"-label", "x"}, nullptr, info.get());
  EXPECT_LE(image->colors, 2u);
  EXPECT_TRUE(IsGrayImage(image.get(), &image->exception));
  ImageListPtr mono(fixture::MakeImage(2, 1, {Rgba(0, 0, 0), Rgba(255, 255, 255)}).release());
  ASSERT_TRUE(Varnate(mono, {"-label", "x"}, info.get()));
  // Black and white alone are monochrome already. A reduction would have turned the image into a
  // palette one, so DirectClass shows that it was skipped.
  EXPECT_EQ(mono->storage_class, DirectClass);

  // +map changes nothing in this walk.
  EXPECT_EQ(Signature(Apply({"+map"}).get()), Signature(Picture().get()));
}

// Writes an image for an option to read and answers its name.
std::string WriteFixture(const ScratchFolder &folder, const char *name, ImagePtr image)
{
  // The prefix names the format outright. The same text serves for writing here and for the read
  // that the option makes later.
  const std::string path = "qiff:" + folder / name;
  // The filename is a fixed array inside the image, so the path is copied into it rather than
  // assigned.
  CopyFixedText(image->filename, path);
  ImageInfoPtr info(CloneImageInfo(nullptr));
  EXPECT_TRUE(WriteImage(info.get(), image.get())) << Reason(image.get());
  return path;
}

TEST(VarnateImage, FilesReadByOptions)
{
  ScratchFolder folder;
  // Two colours, neither of which has to occur in the picture, make the limit of the -map check
  // easy to state.
  const std::string two = WriteFixture(
      folder, "two.qiff", fixture::MakeImage(2, 1, {Rgba(200, 30, 30), Rgba(20, 20, 120)}));
  // 192 is 16 * 12, so the mask has the size of the picture it is put on.
  const std::string gray = WriteFixture(
      folder, "gray.qiff", fixture::MakeImage(16, 12, std::vector(192, Rgba(64, 64, 64))));
  const std::string red =
      WriteFixture(folder, "red.qiff", fixture::MakeImage(4, 4, std::vector(16, Rgba(255, 0, 0))));

  // -map: the colours of the reference image only.
  bool done = false;
  ImageListPtr image = Apply({"+dither", "-map", two.c_str()}, &done);
  ASSERT_TRUE(done) << Reason(image.get());
  // At most two, not exactly two: every pixel could lie nearer to the same reference colour.
  EXPECT_LE(GetNumberColors(image.get(), nullptr, &image->exception), 2u);

  // -mask: a gray image without matte becomes a clip mask whose opacity is
  // its gray level.
  image = Apply({"-mask", gray.c_str()}, &done);
  ASSERT_TRUE(done) << Reason(image.get());
  ASSERT_NE(image->clip_mask, nullptr);
  // All pixels of the mask are alike, so index 7 stands for any of them. The fourth value is the
  // opacity taken from the gray level 64.
  EXPECT_EQ(fixture::ReadPixels(image->clip_mask)[7], Rgba(64, 64, 64, 64));
  ASSERT_TRUE(Varnate(image, {"+mask"}));
  EXPECT_EQ(image->clip_mask, nullptr);

  // -tile: the pattern that fills drawn shapes.
  const std::string tiled =
      Signature(Apply({"-tile", red.c_str(), "-draw", "rectangle 0,0 7,7"}, &done).get());
  EXPECT_TRUE(done);
  // The tile is red throughout, so filling with it must equal a plain red fill. This avoids having
  // to record a signature for the tiled drawing.
  EXPECT_EQ(tiled, Signature(Apply({"-fill", "red", "-draw", "rectangle 0,0 7,7"}).get()));

  // A read keeps what earlier options recorded; a read that fails records why.
  image = Apply({"-convolve", "1 2", "-map", two.c_str()}, &done);
  // The reference file can be read, so the failure belongs to -convolve, and its reason must
  // survive the read.
  EXPECT_FALSE(done);
  EXPECT_EQ(Reason(image.get()), "UnableToConvolveImage");
  image = Apply({"-map", "nonesuch-file.ppm"}, &done);
  EXPECT_FALSE(done);
  EXPECT_EQ(image->exception.severity, FileOpenError);
  image = Apply({"-tile", "nonesuch-file.ppm"}, &done);
  EXPECT_FALSE(done);
}

TEST(VarnateImage, Profiles)
{
  ScratchFolder folder;
  // The length is given because the bytes include zeros. Built from the bare literal, the string
  // would end at the first of them and hold two bytes.
  const std::string iptc("\x1c\x02\x00\x00\x02\x00\x02", 7);
  const std::string path = "8BIM:" + folder.Write("only.iptc", iptc);
  ImageListPtr image(Picture().release());
  ASSERT_TRUE(Varnate(image, {"-profile", path.c_str()})) << Reason(image.get());
  // The data must land in this profile whole and in no other, hence the two checks for zero after
  // it.
  EXPECT_EQ(image->iptc_profile.length, iptc.size());
  EXPECT_EQ(image->color_profile.length, 0u);
  EXPECT_EQ(image->generic_profiles, 0u);

  // Any four bytes will do, since the test looks only at the length and never uses them as a
  // profile.
  unsigned char fake[4] = {1, 2, 3, 4};
  ASSERT_TRUE(ProfileImage(image.get(), "ICM", fake, sizeof(fake), true));
  ASSERT_TRUE(Varnate(image, {"+profile", "ICM"}));
  EXPECT_EQ(image->color_profile.length, 0u);
  // Removing by name must leave the other profile alone.
  EXPECT_EQ(image->iptc_profile.length, iptc.size());
}

TEST(VarnateImage, CropIntoTilesKeepsEveryTile)
{
  ImageListPtr image(Picture().release());
  // 8x6 without an offset cuts the 16 x 12 picture into 2 * 2 = 4 tiles. The second crop has an
  // offset, so it cuts a single piece from the first tile.
  ASSERT_TRUE(Varnate(image, {"-crop", "8x6", "-negate", "-crop", "4x6+0+0"}));
  ASSERT_EQ(GetImageListLength(image.get()), 4u);
  EXPECT_EQ(image->columns, 4u);
  // Index 1 is the second tile. Its width of 8 shows that the second crop worked on the first tile
  // and kept the rest of the list.
  EXPECT_EQ(GetImageFromList(image.get(), 1)->columns, 8u);
}

// Takes the options from the walk's own table, so an option added there is tested without a change
// here.
TEST(VarnateImage, MissingArgumentStopsTheWalk)
{
  for (const detail::VarnateOptionInfo &option : detail::GetVarnateOptions())
  {
    // Entries marked as list are left out of this check.
    if (option.list)
      continue;
    for (const bool plus : {false, true})
    {
      // The two signs of one option can take different numbers of words, as -comment takes one and
      // +comment none, so each form is tested by itself.
      const unsigned int count = plus ? option.plus_arguments : option.minus_arguments;
      if (count == 0)
        continue;
      const std::string word = std::string(plus ? "+" : "-") + option.name;
      // Every shorter vector: no argument, and for the two-word options one.
      for (unsigned int given = 0; given < count; given++)
      {
        // The vector ends right after the words given. The string behind the pointer outlives the
        // vector, as it is declared outside this loop.
        std::vector<const char *> words{"-negate", word.c_str()};
        // Only a count of 1 adds a word, so the loop fits options that take up to two. An option
        // with three would need a second filler.
        if (given == 1)
          words.push_back("all");
        bool done = true;
        ImageListPtr image = Apply(words, &done);
        EXPECT_FALSE(done) << Words(words);
        EXPECT_EQ(image->exception.severity, OptionError) << Words(words);
        EXPECT_EQ(Reason(image.get()), "MissingArgument") << Words(words);
        // The description repeats the option with its sign, which tells the caller which of
        // several words was left incomplete.
        EXPECT_STREQ(image->exception.description, word.c_str());
      }
    }
  }
  // A null word in the argument's place counts as missing.
  const char *words[] = {"-blur", nullptr};
  // This case calls the walk directly and therefore repeats the release and reset that Varnate
  // does.
  ImageListPtr image(Picture().release());
  Image *raw = image.release();
  // The count of 2 includes the null word, so the walk cannot rely on the count alone to know that
  // an argument is there.
  EXPECT_FALSE(VarnateImage(nullptr, 2, words, &raw));
  image.reset(raw);
  EXPECT_EQ(Reason(image.get()), "MissingArgument");
}
} // namespace
} // namespace command_test
