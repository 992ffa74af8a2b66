// The settings one object-API image is read, written, quantized and drawn with:
// the core's image-info, quantize and drawing-settings records, owned together.
#ifndef QUARLE_OBJECTAPI_OPTIONS_H
#define QUARLE_OBJECTAPI_OPTIONS_H

#include <string>

#include "objectapi/Color.h"
#include "objectapi/Geometry.h"
#include "quarle/draw.h"
#include "quarle/image.h"
#include "quarle/quantize.h"

namespace Quarle
{
// A setter and its getter share one name. Setters store what they are given
// without checking it; getters return values, never references into the
// records (except the pattern, dash-array and record getters, whose pointers
// the object keeps owning).
class Options
{
public:
  // The three records with their defaults.
  Options();
  // Deep copies of the other object's records.
  Options(const Options &options);
  // Copies of the three given records.
  Options(const ImageInfo *imageInfo, const QuantizeInfo *quantizeInfo, const DrawInfo *drawInfo);
  ~Options();
  Options &operator=(const Options &) = delete;

  void adjoin(bool flag);
  bool adjoin() const;
  // The text antialias flag of the drawing settings.
  void antiAlias(bool flag);
  bool antiAlias() const;
  void backgroundColor(const Color &color);
  Color backgroundColor() const;
  // The texture name; an empty text removes it.
  void backgroundTexture(const std::string &name);
  std::string backgroundTexture() const;
  // Stored in the image info and the drawing settings; read from the image info.
  void borderColor(const Color &color);
  Color borderColor() const;
  // The text undercolour.
  void boxColor(const Color &color);
  Color boxColor() const;
  void colorFuzz(double fuzz);
  double colorFuzz() const;
  void compressType(CompressionType compressType);
  CompressionType compressType() const;
  // Switches the process-wide event log on ("All") or off ("None").
  void debug(bool flag);
  bool debug() const;
  // An invalid geometry removes the text; the getter gives an invalid
  // geometry when there is none.
  void density(const Geometry &geometry);
  Geometry density() const;
  void depth(unsigned int depth);
  unsigned int depth() const;
  void endian(EndianType endian);
  EndianType endian() const;
  // A name of up to 2052 characters (with its format prefix and frame list);
  // a longer one throws ErrorFileOpen "FileNameTooLong" and leaves the name
  // empty, never cut.
  void fileName(const std::string &fileName);
  std::string fileName() const;
  void fillColor(const Color &color);
  Color fillColor() const;
  // A copy of the image (null: none); the getter's image stays owned here.
  void fillPattern(const ::Image *fillPattern);
  const ::Image *fillPattern() const;
  void fillRule(FillRule fillRule);
  FillRule fillRule() const;
  // Image info and drawing settings alike; an empty text removes both.
  void font(const std::string &font);
  std::string font() const;
  void fontPointsize(double pointSize);
  double fontPointsize() const;
  // The format registry's description of the format tag; "" when unknown.
  std::string format() const;
  void interlaceType(InterlaceType interlace);
  InterlaceType interlaceType() const;
  // The format tag. Throws WarningOption "Unrecognized image format" when the
  // tag leaves none; the file name is kept.
  void quarle(const std::string &tag);
  std::string quarle() const;
  void matteColor(const Color &color);
  Color matteColor() const;
  void monochrome(bool flag);
  bool monochrome() const;
  void page(const Geometry &geometry);
  Geometry page() const;
  void quality(unsigned int quality);
  unsigned int quality() const;
  void quantizeColors(unsigned int colors);
  unsigned int quantizeColors() const;
  void quantizeColorSpace(ColorspaceType colorSpace);
  ColorspaceType quantizeColorSpace() const;
  // Both dither flags; the getter reads the image info's.
  void quantizeDither(bool flag);
  bool quantizeDither() const;
  void quantizeTreeDepth(unsigned int treeDepth);
  unsigned int quantizeTreeDepth() const;
  void resolutionUnits(ResolutionType resolutionUnits);
  ResolutionType resolutionUnits() const;
  void size(const Geometry &geometry);
  Geometry size() const;
  void strokeAntiAlias(bool flag);
  bool strokeAntiAlias() const;
  void strokeColor(const Color &color);
  Color strokeColor() const;
  // Values up to the first 0.0, stored with a closing 0.0; null: no dashes.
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
  void strokePattern(const ::Image *strokePattern);
  const ::Image *strokePattern() const;
  void strokeWidth(double strokeWidth);
  double strokeWidth() const;
  // The second copies of the frame range, which the coders that name them read.
  void subImage(unsigned int subImage);
  unsigned int subImage() const;
  void subRange(unsigned int subRange);
  unsigned int subRange() const;
  // Stored even when empty.
  void textEncoding(const std::string &encoding);
  std::string textEncoding() const;
  void tileName(const std::string &tileName);
  std::string tileName() const;
  void type(ImageType type);
  ImageType type() const;
  void verbose(bool flag);
  bool verbose() const;
  void view(const std::string &view);
  std::string view() const;
  void x11Display(const std::string &display);
  std::string x11Display() const;

  // Each combines one operation with the drawing settings' affine matrix;
  // angles are in degrees.
  void transformOrigin(double tx, double ty);
  void transformReset();
  void transformRotation(double angle);
  void transformScale(double sx, double sy);
  void transformSkewX(double skewx);
  void transformSkewY(double skewy);

  ImageInfo *imageInfo() { return _imageInfo; }
  const ImageInfo *imageInfo() const { return _imageInfo; }
  QuantizeInfo *quantizeInfo() { return _quantizeInfo; }
  const QuantizeInfo *quantizeInfo() const { return _quantizeInfo; }
  DrawInfo *drawInfo() { return _drawInfo; }
  const DrawInfo *drawInfo() const { return _drawInfo; }

private:
  ImageInfo *_imageInfo;
  QuantizeInfo *_quantizeInfo;
  DrawInfo *_drawInfo;
  // The tile name has no field of its own in the image info.
  std::string _tileName;
};
} // namespace Quarle

#endif
