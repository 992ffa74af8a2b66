// The object API's image handle: copies share one counted holder until one of
// them changes the image (copy-on-write); reading, writing, pixel access, the
// signature and the image's attributes; core errors arrive as exceptions.
#ifndef QUARLE_OBJECTAPI_IMAGE_H
#define QUARLE_OBJECTAPI_IMAGE_H

#include <cstddef>
#include <list>
#include <string>

#include "objectapi/Blob.h"
#include "objectapi/Color.h"
#include "objectapi/Geometry.h"
#include "objectapi/Library.h"
#include "objectapi/Options.h"
#include "quarle/annotate.h"
#include "quarle/draw.h"
#include "quarle/color_noise.h"
#include "quarle/image.h"
#include "quarle/pixels.h"
#include "quarle/quantize.h"
#include "quarle/quantum.h"

namespace Quarle
{
class Drawable;
class ImageRef;

// Default geometries of the decorating operations.
extern const std::string borderGeometryDefault; // "6x6+0+0"
extern const std::string frameGeometryDefault;  // "25x25+6+6"
extern const std::string raiseGeometryDefault;  // "6x6+0+0"

// Every method that changes the image or its options first makes the handle
// the sole owner of its holder, so a change never shows through another
// handle. A handle must not be used by two threads at once; handles that
// share a holder may be.
class Image
{
public:
  // ------------------------------------------------ construction and sharing

  // A blank image (not valid) with default options.
  Image();
  // Reads the named image (a file name with the library's file-name syntax);
  // warnings of the read are ignored, other failures throw.
  Image(const std::string &imageSpec);
  // A canvas of the size in the colour (the "xc:" format).
  Image(const Geometry &size, const Color &color);
  // Decodes the blob's bytes; the other forms first set the size, depth and
  // format tag that raw formats need.
  Image(const Blob &blob);
  Image(const Blob &blob, const Geometry &size);
  Image(const Blob &blob, const Geometry &size, unsigned int depth);
  Image(const Blob &blob, const Geometry &size, unsigned int depth, const std::string &tag);
  Image(const Blob &blob, const Geometry &size, const std::string &tag);
  // An image of width x height from a caller's array (see read).
  Image(unsigned int width, unsigned int height, const std::string &map, StorageType type,
        const void *pixels);
  // Takes over a core frame list (null: a blank image) with default options.
  explicit Image(::Image *image);
  // Shares the other handle's holder.
  Image(const Image &image);
  virtual ~Image();
  Image &operator=(const Image &image);

  // Makes the handle the sole owner of its image: a shared holder is left to
  // the other handles and this one gets a copy of every frame and of the
  // options; a sole owner keeps its image and drops its registry id.
  void modifyImage();
  // Installs a new frame list (null: a blank image) in place of the current
  // one, in a new holder when the current one is shared; returns it.
  ::Image *replaceImage(::Image *image);
  // Installs the result of a core operation that makes a new image and throws
  // what the operation recorded. A null result keeps the current image.
  void installResult(::Image *result, ExceptionInfo &exception);
  // modifyImage, then the core's pixels too are made this image's own
  // (they may be shared with a copy until one side writes).
  void ownPixels();
  // Throws what the core recorded in the current image.
  void throwImageException() const;
  // Registers the image in the core registry once; the id.
  long registerId();
  // Drops the registry id (the entry is deleted).
  void unregisterId();

  // True when the image has rows and columns.
  bool isValid() const;
  // false: the handle lets its holder go and takes a blank image; true: an
  // image that is not valid becomes a black 1x1 canvas.
  void isValid(bool isValid);

  Options *options();
  const Options *constOptions() const;
  // The first frame. A caller that writes through image() calls
  // modifyImage() first.
  ::Image *image();
  const ::Image *constImage() const;
  ImageInfo *imageInfo();
  const ImageInfo *constImageInfo() const;
  QuantizeInfo *quantizeInfo();
  const QuantizeInfo *constQuantizeInfo() const;

  // ------------------------------------------------------ reading, writing

  // Reads only the first frame of the file.
  void read(const std::string &imageSpec);
  void read(const Geometry &size, const std::string &imageSpec);
  // Decodes every frame of the blob.
  void read(const Blob &blob);
  void read(const Blob &blob, const Geometry &size);
  void read(const Blob &blob, const Geometry &size, unsigned int depth);
  void read(const Blob &blob, const Geometry &size, unsigned int depth, const std::string &tag);
  void read(const Blob &blob, const Geometry &size, const std::string &tag);
  // An image of width x height from an array whose pixels hold the samples
  // the map names ("RGB", "RGBA", "I", "CMYK", ...) as elements of type.
  void read(unsigned int width, unsigned int height, const std::string &map, StorageType type,
            const void *pixels);
  // The attributes of the frames, without pixels.
  void ping(const std::string &imageSpec);
  void ping(const Blob &blob);

  void write(const std::string &imageSpec);
  // Encodes in the image's format tag (or the one given) into the blob.
  void write(Blob *blob);
  void write(Blob *blob, const std::string &tag);
  void write(Blob *blob, const std::string &tag, unsigned int depth);
  // Exports the region into the caller's array (see read).
  void write(long x, long y, unsigned int columns, unsigned int rows, const std::string &map,
             StorageType type, void *pixels);

  // --------------------------------------------------------- pixel access

  // Read-only pixels of a region (outside the image: virtual pixels).
  const PixelPacket *getConstPixels(long x, long y, unsigned int columns, unsigned int rows) const;
  // Indexes of the last region (null for an image without indexes).
  const IndexPacket *getConstIndexes() const;
  // Writable indexes of the last writable region of this handle's own pixels;
  // null when there is none (the pixels were shared with another image).
  IndexPacket *getIndexes();
  // Writable pixels of a region (inside the image), to commit with syncPixels.
  PixelPacket *getPixels(long x, long y, unsigned int columns, unsigned int rows);
  // Write-only pixels of a region; earlier contents are undefined.
  PixelPacket *setPixels(long x, long y, unsigned int columns, unsigned int rows);
  // Commits the last writable region.
  void syncPixels();
  // Unpacks length bytes in the layout into the last region; packs it into
  // the destination (length bytes). Both need GetQuantumExtent bytes.
  void readPixels(QuantumType quantum, const unsigned char *source, std::size_t length);
  void writePixels(QuantumType quantum, unsigned char *destination, std::size_t length);

  // The SHA-256 of the pixels as 64 hexadecimal digits, computed when forced,
  // missing or stale.
  std::string signature(bool force = false) const;

  // -------------------------------------------------------------- operations
  // Operations that make a new image install it in place of the current one
  // and throw what the core recorded; a failed one keeps the current image.
  // The others change the image in place and throw what the core left in the
  // image's record.

  void adaptiveThreshold(unsigned int width, unsigned int height, unsigned int offset = 0);
  void addNoise(NoiseType noiseType);
  // Draws the text with the handle's drawing settings: at the location's
  // offsets, or placed by the gravity inside the bounding area, turned by
  // degrees; the options' transform is left as it was.
  void annotate(const std::string &text, const Geometry &location);
  void annotate(const std::string &text, const Geometry &boundingArea, GravityType gravity);
  void annotate(const std::string &text, const Geometry &boundingArea, GravityType gravity,
                double degrees);
  void annotate(const std::string &text, GravityType gravity);
  void blur(double radius = 0.0, double sigma = 1.0);
  void border(const Geometry &geometry = borderGeometryDefault);
  // Keeps one channel, as gray.
  void channel(ChannelType channel);
  void charcoal(double radius = 0.0, double sigma = 1.0);
  void chop(const Geometry &geometry);
  // An invalid pen colour throws ErrorOption before anything is done.
  void colorize(unsigned int opacityRed, unsigned int opacityGreen, unsigned int opacityBlue,
                const Color &penColor);
  void colorize(unsigned int opacity, const Color &penColor);
  // True when the images are equal; the error statistics stay in this image.
  // A mismatch of size, colourspace or opacity throws.
  bool compare(const Image &reference);
  void composite(const Image &compositeImage, long xOffset, long yOffset,
                 CompositeOperator compose = OverComposite);
  void composite(const Image &compositeImage, const Geometry &offset,
                 CompositeOperator compose = OverComposite);
  void composite(const Image &compositeImage, GravityType gravity,
                 CompositeOperator compose = OverComposite);
  void contrast(unsigned int sharpen);
  // kernel holds order x order values.
  void convolve(unsigned int order, const double *kernel);
  void crop(const Geometry &geometry);
  void cycleColormap(int amount);
  void despeckle();
  // Shows the image; this system has no display, so it always throws.
  void display();
  // Draws one drawable, or a list in order; a drawable that records an error
  // stops the list and nothing is rendered.
  void draw(const Drawable &drawable);
  void draw(const std::list<Drawable> &drawables);
  void edge(double radius = 0.0);
  void emboss(double radius = 0.0, double sigma = 1.0);
  void enhance();
  void equalize();
  // Fills the image with the background colour, opaque.
  void erase();
  // Top-bottom mirror.
  void flip();
  // Fills from the point the region of the start pixel's colour, or up to
  // the border colour, with the colour or the texture.
  void floodFillColor(long x, long y, const Color &fillColor);
  void floodFillColor(const Geometry &point, const Color &fillColor);
  void floodFillColor(long x, long y, const Color &fillColor, const Color &borderColor);
  void floodFillColor(const Geometry &point, const Color &fillColor, const Color &borderColor);
  void floodFillTexture(long x, long y, const Image &texture);
  void floodFillTexture(const Geometry &point, const Image &texture);
  void floodFillTexture(long x, long y, const Image &texture, const Color &borderColor);
  void floodFillTexture(const Geometry &point, const Image &texture, const Color &borderColor);
  // Sets the opacity of the region of the start pixel's colour.
  void floodFillOpacity(long x, long y, unsigned int opacity, PaintMethod method);
  // Left-right mirror.
  void flop();
  // width x height of frame around the image; the geometry's y offset is the
  // inner bevel, its x offset the outer one.
  void frame(const Geometry &geometry = frameGeometryDefault);
  void frame(unsigned int width, unsigned int height, int innerBevel = 6, int outerBevel = 6);
  void gamma(double gamma);
  void gamma(double gammaRed, double gammaGreen, double gammaBlue);
  void gaussianBlur(double width, double sigma);
  void implode(double factor);
  void magnify();
  void map(const Image &mapImage, bool dither = false);
  void matteFloodfill(const Color &target, unsigned int opacity, long x, long y,
                      PaintMethod method);
  void medianFilter(double radius = 0.0);
  void minify();
  // Percentages; 100 keeps a value.
  void modulate(double brightness, double saturation, double hue);
  void negate(bool grayscale = false);
  void normalize();
  void oilPaint(double radius = 3.0);
  void opacity(unsigned int opacity);
  // Both colours are checked before anything is changed.
  void opaque(const Color &opaqueColor, const Color &penColor);
  void quantize(bool measureError = false);
  void raise(const Geometry &geometry = raiseGeometryDefault, bool raisedFlag = false);
  void reduceNoise(double order = 3.0);
  // By the geometry's offsets (negative when its signs say so), or by
  // columns and rows.
  void roll(const Geometry &roll);
  void roll(unsigned int columns, unsigned int rows);
  void rotate(double degrees);
  // To the size the geometry gives (percent, aspect and the > < flags count).
  void sample(const Geometry &geometry);
  void scale(const Geometry &geometry);
  void segment(double clusterThreshold = 1.0, double smoothingThreshold = 1.5);
  void shade(double azimuth = 30.0, double elevation = 30.0, bool colorShading = false);
  void sharpen(double radius = 0.0, double sigma = 1.0);
  void shave(const Geometry &geometry);
  void shear(double xShearAngle, double yShearAngle);
  void solarize(double factor = 50.0);
  void spread(unsigned int amount = 3);
  void stegano(const Image &watermark);
  // This image is the left one.
  void stereo(const Image &rightImage);
  void swirl(double degrees);
  void texture(const Image &texture);
  void threshold(double threshold);
  void transform(const Geometry &imageGeometry);
  void transform(const Geometry &imageGeometry, const Geometry &cropGeometry);
  // Makes the pixels of the colour fully transparent; an invalid colour
  // throws ErrorOption before anything is changed.
  void transparent(const Color &color);
  // Crops to the pixels that differ from the border colour.
  void trim();
  void unsharpmask(double radius, double sigma, double amount, double threshold);
  void wave(double amplitude = 25.0, double wavelength = 150.0);
  void zoom(const Geometry &geometry);

  // -------------------------------------------------------------- attributes

  void adjoin(bool flag);
  bool adjoin() const;
  void antiAlias(bool flag);
  bool antiAlias() const;
  void animationDelay(unsigned int delay);
  unsigned int animationDelay() const;
  void animationIterations(unsigned int iterations);
  unsigned int animationIterations() const;
  // Red, green and blue into the image (black for an invalid colour, the
  // opacity kept) and the whole colour into the options.
  void backgroundColor(const Color &color);
  Color backgroundColor() const;
  void backgroundTexture(const std::string &name);
  std::string backgroundTexture() const;
  unsigned int baseColumns() const;
  std::string baseFilename() const;
  unsigned int baseRows() const;
  void borderColor(const Color &color);
  Color borderColor() const;
  Geometry boundingBox() const;
  void boxColor(const Color &color);
  Color boxColor() const;
  // Megabytes of memory the pixel caches may take (maps twice as many).
  static void cacheThreshold(unsigned int threshold);
  void chromaBluePrimary(double x, double y);
  void chromaBluePrimary(double *x, double *y) const;
  void chromaGreenPrimary(double x, double y);
  void chromaGreenPrimary(double *x, double *y) const;
  void chromaRedPrimary(double x, double y);
  void chromaRedPrimary(double *x, double *y) const;
  void chromaWhitePoint(double x, double y);
  void chromaWhitePoint(double *x, double *y) const;
  // PseudoClass to DirectClass keeps the colours; DirectClass to PseudoClass
  // quantizes to 256 colours.
  void classType(ClassType classType);
  ClassType classType() const;
  // A copy of the other image becomes the clip mask (an invalid one: none).
  void clipMask(const Image &clipMask);
  Image clipMask() const;
  void colorFuzz(double fuzz);
  double colorFuzz() const;
  void colorMap(unsigned int index, const Color &color);
  Color colorMap(unsigned int index) const;
  void colorMapSize(unsigned int entries);
  unsigned int colorMapSize() const;
  void colorSpace(ColorspaceType colorSpace);
  ColorspaceType colorSpace() const;
  void comment(const std::string &comment);
  std::string comment() const;
  void compressType(CompressionType compressType);
  CompressionType compressType() const;
  void debug(bool flag);
  bool debug() const;
  void density(const Geometry &geometry);
  Geometry density() const;
  void depth(unsigned int depth);
  unsigned int depth() const;
  std::string directory() const;
  void endian(EndianType endian);
  EndianType endian() const;
  // Throws ErrorFileOpen "FileNameTooLong" for a name of more than 2052
  // characters, as read, ping and write do.
  void fileName(const std::string &fileName);
  std::string fileName() const;
  long long fileSize() const;
  void fillColor(const Color &fillColor);
  Color fillColor() const;
  void fillPattern(const Image &fillPattern);
  Image fillPattern() const;
  void fillRule(FillRule fillRule);
  FillRule fillRule() const;
  void filterType(FilterType filterType);
  FilterType filterType() const;
  void font(const std::string &font);
  std::string font() const;
  void fontPointsize(double pointSize);
  double fontPointsize() const;
  // Measures the text with the handle's drawing settings.
  void fontTypeMetrics(const std::string &text, TypeMetric *metrics);
  // The format registry's description of the image's format tag.
  std::string format() const;
  double gamma() const;
  Geometry geometry() const;
  void gifDisposeMethod(unsigned int disposeMethod);
  unsigned int gifDisposeMethod() const;
  void iccColorProfile(const Blob &colorProfile);
  Blob iccColorProfile() const;
  void interlaceType(InterlaceType interlace);
  InterlaceType interlaceType() const;
  void iptcProfile(const Blob &iptcProfile);
  Blob iptcProfile() const;
  void label(const std::string &label);
  std::string label() const;
  // The format tag of the image and its options. A tag the registry does not
  // know is kept as given: a later write fails (ErrorMissingDelegate
  // "NoEncodeDelegateForThisImageFormat"). Only a tag that leaves the options
  // without one (an empty tag when they had none) throws WarningOption
  // "Unrecognized image format".
  void quarle(const std::string &tag);
  std::string quarle() const;
  void matte(bool matteFlag);
  bool matte() const;
  void matteColor(const Color &matteColor);
  Color matteColor() const;
  double meanErrorPerPixel() const;
  void monochrome(bool monochromeFlag);
  bool monochrome() const;
  Geometry montageGeometry() const;
  double normalizedMaxError() const;
  double normalizedMeanError() const;
  void page(const Geometry &pageSize);
  Geometry page() const;
  void penColor(const Color &penColor);
  Color penColor() const;
  void penTexture(const Image &penTexture);
  Image penTexture() const;
  // Writing a colour makes a palette image a direct-colour one first.
  void pixelColor(long x, long y, const Color &color);
  Color pixelColor(long x, long y) const;
  // Adds, replaces or (with an empty blob) removes the named profile.
  void profile(const std::string &name, const Blob &colorProfile);
  Blob profile(const std::string &name) const;
  void quality(unsigned int quality);
  unsigned int quality() const;
  void quantizeColors(unsigned int colors);
  unsigned int quantizeColors() const;
  void quantizeColorSpace(ColorspaceType colorSpace);
  ColorspaceType quantizeColorSpace() const;
  void quantizeDither(bool ditherFlag);
  bool quantizeDither() const;
  void quantizeTreeDepth(unsigned int treeDepth);
  unsigned int quantizeTreeDepth() const;
  void renderingIntent(RenderingIntent renderingIntent);
  RenderingIntent renderingIntent() const;
  void resolutionUnits(ResolutionType resolutionUnits);
  ResolutionType resolutionUnits() const;
  void scene(unsigned int scene);
  unsigned int scene() const;
  // The options' size, then the image's columns and rows.
  void size(const Geometry &geometry);
  Geometry size() const;
  void strokeAntiAlias(bool flag);
  bool strokeAntiAlias() const;
  void strokeColor(const Color &strokeColor);
  Color strokeColor() const;
  void strokeDashArray(const double *strokeDashArray);
  const double *strokeDashArray() const;
  void strokeDashOffset(double strokeDashOffset);
  double strokeDashOffset() const;
  void strokeLineCap(LineCap lineCap);
  LineCap strokeLineCap() const;
  void strokeLineJoin(LineJoin lineJoin);
  LineJoin strokeLineJoin() const;
  void strokeMiterLimit(unsigned int miterLimit);
  unsigned int strokeMiterLimit() const;
  void strokePattern(const Image &strokePattern);
  Image strokePattern() const;
  void strokeWidth(double strokeWidth);
  double strokeWidth() const;
  void subImage(unsigned int subImage);
  unsigned int subImage() const;
  void subRange(unsigned int subRange);
  unsigned int subRange() const;
  void textEncoding(const std::string &encoding);
  std::string textEncoding() const;
  void tileName(const std::string &tileName);
  std::string tileName() const;
  unsigned long totalColors() const;
  void transformOrigin(double x, double y);
  void transformReset();
  void transformRotation(double angle);
  void transformScale(double sx, double sy);
  void transformSkewX(double skewx);
  void transformSkewY(double skewy);
  void type(ImageType type);
  ImageType type() const;
  void verbose(bool verboseFlag);
  bool verbose() const;
  void view(const std::string &view);
  std::string view() const;
  void x11Display(const std::string &display);
  std::string x11Display() const;
  double xResolution() const;
  double yResolution() const;

private:
  // Installs the read's result and throws the read's record, then the image's.
  void installRead(::Image *image, ExceptionInfo &exception);

  ImageRef *_imgRef;
};

// Equal: the same size and signature. The order compares areas only.
bool operator==(const Image &left, const Image &right);
bool operator!=(const Image &left, const Image &right);
bool operator<(const Image &left, const Image &right);
bool operator>(const Image &left, const Image &right);
bool operator<=(const Image &left, const Image &right);
bool operator>=(const Image &left, const Image &right);
} // namespace Quarle

#endif
