// The image and image-info records and the enumerations they use. The
// records' own operations (create, copy, share, free) are in image.h, above
// the blob, cache and attribute records an image owns.
#ifndef QUARLE_IMAGE_RECORD_H
#define QUARLE_IMAGE_RECORD_H

#include <cstdio>
#include <cstring>

#include "quarle/error.h"
#include "quarle/geometry.h"
#include "quarle/semaphore.h"
#include "quarle/base_types.h"
#include "quarle/timer.h"

enum ClassType : int
{
  UndefinedClass = 0,
  DirectClass = 1,
  PseudoClass = 2
};

enum ColorspaceType : int
{
  UndefinedColorspace = 0,
  RGBColorspace = 1,
  GRAYColorspace = 2,
  TransparentColorspace = 3,
  OHTAColorspace = 4,
  XYZColorspace = 5,
  YCbCrColorspace = 6,
  YCCColorspace = 7,
  YIQColorspace = 8,
  YPbPrColorspace = 9,
  YUVColorspace = 10,
  CMYKColorspace = 11,
  sRGBColorspace = 12,
  HSLColorspace = 13,
  HWBColorspace = 14
};

enum CompressionType : int
{
  UndefinedCompression = 0,
  NoCompression = 1,
  BZipCompression = 2,
  FaxCompression = 3,
  Group4Compression = 4,
  JPEGCompression = 5,
  LosslessJPEGCompression = 6,
  LZWCompression = 7,
  RLECompression = 8,
  ZipCompression = 9
};

enum CompositeOperator : int
{
  UndefinedComposite = 0,
  OverComposite,
  InComposite,
  OutComposite,
  AtopComposite,
  XorComposite,
  PlusComposite,
  MinusComposite,
  AddComposite,
  SubtractComposite,
  DifferenceComposite,
  MultiplyComposite,
  BumpmapComposite,
  CopyComposite,
  CopyRedComposite,
  CopyGreenComposite,
  CopyBlueComposite,
  CopyOpacityComposite,
  ClearComposite,
  DissolveComposite,
  DisplaceComposite,
  ModulateComposite,
  ThresholdComposite,
  NoComposite,
  DarkenComposite,
  LightenComposite,
  HueComposite,
  SaturateComposite,
  ColorizeComposite,
  LuminizeComposite,
  ScreenComposite,
  OverlayComposite,
  CopyCyanComposite,
  CopyMagentaComposite,
  CopyYellowComposite,
  CopyBlackComposite
};

enum FilterType : int
{
  UndefinedFilter = 0,
  PointFilter,
  BoxFilter,
  TriangleFilter,
  HermiteFilter,
  HanningFilter,
  HammingFilter,
  BlackmanFilter,
  GaussianFilter,
  QuadraticFilter,
  CubicFilter,
  CatromFilter,
  MitchellFilter,
  LanczosFilter,
  BesselFilter,
  SincFilter
};

// Channel selectors of the channel operations.
enum ChannelType : int
{
  UndefinedChannel = 0,
  RedChannel = 1,
  CyanChannel = 2,
  GreenChannel = 3,
  MagentaChannel = 4,
  BlueChannel = 5,
  YellowChannel = 6,
  OpacityChannel = 7,
  BlackChannel = 8,
  MatteChannel = 9
};

enum ImageType : int
{
  UndefinedType = 0,
  BilevelType,
  GrayscaleType,
  GrayscaleMatteType,
  PaletteType,
  PaletteMatteType,
  TrueColorType,
  TrueColorMatteType,
  ColorSeparationType,
  ColorSeparationMatteType,
  OptimizeType
};

enum PreviewType : int
{
  UndefinedPreview = 0,
  RotatePreview,
  ShearPreview,
  RollPreview,
  HuePreview,
  SaturationPreview,
  BrightnessPreview,
  GammaPreview,
  SpiffPreview,
  DullPreview,
  GrayscalePreview,
  QuantizePreview,
  DespecklePreview,
  ReduceNoisePreview,
  AddNoisePreview,
  SharpenPreview,
  BlurPreview,
  ThresholdPreview,
  EdgeDetectPreview,
  SpreadPreview,
  SolarizePreview,
  ShadePreview,
  RaisePreview,
  SegmentPreview,
  SwirlPreview,
  ImplodePreview,
  WavePreview,
  OilPaintPreview,
  CharcoalDrawingPreview,
  JPEGPreview
};

enum DisposeType : int
{
  UndefinedDispose = 0,
  NoneDispose,
  BackgroundDispose,
  PreviousDispose
};

enum EndianType : int
{
  UndefinedEndian = 0,
  LSBEndian,
  MSBEndian
};

enum InterlaceType : int
{
  UndefinedInterlace = 0,
  NoInterlace,
  LineInterlace,
  PlaneInterlace,
  PartitionInterlace
};

enum RenderingIntent : int
{
  UndefinedIntent = 0,
  SaturationIntent,
  PerceptualIntent,
  AbsoluteIntent,
  RelativeIntent
};

enum ResolutionType : int
{
  UndefinedResolution = 0,
  PixelsPerInchResolution,
  PixelsPerCentimeterResolution
};

enum VirtualPixelMethod : int
{
  UndefinedVirtualPixelMethod = 0,
  ConstantVirtualPixelMethod,
  EdgeVirtualPixelMethod,
  MirrorVirtualPixelMethod,
  TileVirtualPixelMethod
};

// The mode in which a file (a blob or a disk pixel cache) is opened and mapped.
enum MapMode
{
  ReadMode = 0,
  WriteMode = 1,
  IOMode = 2
};

// One pixel: four 8-bit samples in memory order blue, green, red, opacity
// (0 opaque, 255 transparent). CMYK images keep cyan, magenta, yellow and black
// in red, green, blue and opacity.
struct PixelPacket
{
  Quantum blue;
  Quantum green;
  Quantum red;
  Quantum opacity;
};

// Sets count pixels to one colour. The colour is copied as one four-byte
// word, four pixels at a time; a run of four or more ends with four pixels
// that overlap those before, so that no pixel-by-pixel tail is left (a loop
// whose length changes from run to run costs a mispredicted branch).
inline void FillPixels(PixelPacket *q, std::size_t count, const PixelPacket &colour)
{
  std::uint32_t word;
  static_assert(sizeof(word) == sizeof(PixelPacket));
  std::memcpy(&word, &colour, sizeof(word));
  unsigned char *bytes = reinterpret_cast<unsigned char *>(q);
  if (count < 4)
  {
    for (std::size_t i = 0; i < count; i++)
      std::memcpy(bytes + sizeof(word) * i, &word, sizeof(word));
    return;
  }
  const std::uint32_t four[4] = {word, word, word, word};
  for (std::size_t i = 0; i + 4 <= count; i += 4)
    std::memcpy(bytes + sizeof(word) * i, four, sizeof(four));
  std::memcpy(bytes + sizeof(word) * (count - 4), four, sizeof(four));
}

// The colormap index of a PseudoClass pixel, or the alpha of a CMYK pixel.
using IndexPacket = unsigned char;

constexpr Quantum FullyOpaque = 0;
constexpr Quantum FullyTransparent = MaxSample;

struct PrimaryInfo
{
  double x, y, z;
};

struct ChromaticityInfo
{
  PrimaryInfo red_primary, green_primary, blue_primary, white_point;
};

struct ProfileInfo
{
  std::size_t length;
  char *name;
  unsigned char *info;
};

struct ImageErrorInfo
{
  double mean_error_per_pixel;
  double normalized_mean_error;
  double normalized_maximum_error;
};

struct CacheInfo;
struct BlobInfo;
struct ImageAttribute;
struct Ascii85Info;
struct Image;

// Receives each row of an image read in streaming mode; returns the count accepted.
using StreamHandler = std::size_t (*)(const Image *image, const void *data,
                                      const std::size_t length);

struct Image
{
  ClassType storage_class;
  ColorspaceType colorspace;
  CompressionType compression;
  unsigned int taint;
  unsigned int matte;
  unsigned long columns;
  unsigned long rows;
  unsigned int depth;
  unsigned int colors;
  PixelPacket *colormap;
  PixelPacket background_color;
  PixelPacket border_color;
  PixelPacket matte_color;
  double gamma;
  ChromaticityInfo chromaticity;
  ProfileInfo color_profile;
  ProfileInfo iptc_profile;
  ProfileInfo *generic_profile;
  unsigned long generic_profiles;
  RenderingIntent rendering_intent;
  ResolutionType units;
  char *montage;
  char *directory;
  char *geometry;
  long offset;
  double x_resolution;
  double y_resolution;
  RectangleInfo page;
  RectangleInfo tile_info;
  double blur;
  double fuzz;
  FilterType filter;
  InterlaceType interlace;
  EndianType endian;
  GravityType gravity;
  CompositeOperator compose;
  DisposeType dispose;
  Image *clip_mask;
  unsigned long scene;
  unsigned long delay;
  unsigned long iterations;
  unsigned long total_colors;
  long start_loop;
  ImageErrorInfo error;
  TimerInfo timer;
  void *client_data;
  CacheInfo *cache;
  ImageAttribute *attributes;
  Ascii85Info *ascii85;
  BlobInfo *blob;
  char filename[MaxTextSize];
  char read_filename[MaxTextSize];
  char format[MaxTextSize];
  unsigned long read_columns;
  unsigned long read_rows;
  ExceptionInfo exception;
  // Working memory (quarle/resource.h) charged for the profiles and
  // attributes the image holds; given back when the image is destroyed.
  SignedSize metadata_charge;
  long reference_count;
  SemaphoreInfo *semaphore;
  unsigned long signature;
  Image *previous;
  Image *next;
};

struct ImageInfo
{
  CompressionType compression;
  unsigned int temporary;
  unsigned int adjoin;
  unsigned int affirm;
  unsigned int antialias;
  char *size;
  char *extract;
  char *page;
  char *scenes;
  unsigned long subimage;
  unsigned long subrange;
  unsigned long depth;
  InterlaceType interlace;
  EndianType endian;
  ResolutionType units;
  unsigned long quality;
  char *sampling_factor;
  char *server_name;
  char *font;
  char *texture;
  char *density;
  double pointsize;
  double fuzz;
  PixelPacket background_color;
  PixelPacket border_color;
  PixelPacket matte_color;
  unsigned int dither;
  unsigned int monochrome;
  unsigned long colors;
  ColorspaceType colorspace;
  ImageType type;
  PreviewType preview_type;
  long group;
  unsigned int ping;
  unsigned int verbose;
  char *view;
  char *authenticate;
  Image *attributes;
  void *client_data;
  CacheInfo *cache;
  StreamHandler stream;
  std::FILE *file;
  void *blob;
  std::size_t length;
  char format[MaxTextSize];
  char unique[MaxTextSize];
  char zero[MaxTextSize];
  char filename[MaxTextSize];
  unsigned long scene;
  unsigned long number_scenes;
  PixelPacket pen;
  // A profile the caller lends to a reader (the IPTC profile that APP1JPEG
  // embeds); never owned or freed by the record.
  ProfileInfo profile;
  unsigned long signature;
};

#endif
