// Caller pixel arrays: export and import of image rectangles through a channel
// map and an element type, and ConstituteImage.
#include "quarle/pixels.h"

#include <cstdint>
#include <vector>

#include "quarle/cache.h"
#include "quarle/image_utility.h"

namespace
{
// Copies rectangles of pixels between an image and a caller's plain array, and builds new images
// from such arrays. Export and import run the same path: the map string becomes a list of
// channels, the storage type and the element count are checked, and a switch on the type picks the
// template instance that walks the rows. Element converts each sample between its 8-bit form and
// the array's type. Import also sets the image's colorspace, matte flag or colormap from the map
// before it touches a row. ConstituteImage allocates an image, fills it and hands the array to
// ImportImagePixels, then moves any error from the image to the caller's exception.
enum class Channel
{
  Red,
  Green,
  Blue,
  Opacity,
  Intensity,
  Cyan,
  Magenta,
  Yellow,
  Black
};

// The channels of a map, in order; false at the first letter outside the set.
bool ParseMap(const char *map, std::vector<Channel> *channels)
{
  // A null map is refused like an unknown letter, while an empty one passes with no channels.
  // Letters may repeat, and each occurrence takes its own sample in the array.
  if (map == nullptr)
    return false;
  for (const char *p = map; *p != '\0'; p++)
    switch (*p)
    {
    case 'R':
    case 'r':
      channels->push_back(Channel::Red);
      break;
    case 'G':
    case 'g':
      channels->push_back(Channel::Green);
      break;
    case 'B':
    case 'b':
      channels->push_back(Channel::Blue);
      break;
    case 'A':
    case 'a':
      channels->push_back(Channel::Opacity);
      break;
    case 'I':
    case 'i':
      channels->push_back(Channel::Intensity);
      break;
    case 'C':
    case 'c':
      channels->push_back(Channel::Cyan);
      break;
    case 'M':
    case 'm':
      channels->push_back(Channel::Magenta);
      break;
    case 'Y':
    case 'y':
      channels->push_back(Channel::Yellow);
      break;
    case 'K':
    case 'k':
      channels->push_back(Channel::Black);
      break;
    default:
      return false;
    }
  return true;
}

// The letters that need a CMYK image: export refuses them on any other colorspace, while import
// switches the image to CMYK.
bool IsSeparation(Channel channel)
{
  return channel == Channel::Cyan || channel == Channel::Magenta || channel == Channel::Yellow ||
         channel == Channel::Black;
}

// Relies on CharPixel being the first enumerator and DoublePixel the last, with no gaps. A new
// type must lie between them and get a case in both switches below, else the copy is never run and
// ends as a CacheError.
bool IsStorageType(StorageType type)
{
  return type >= CharPixel && type <= DoublePixel;
}

// One element type: how an 8-bit sample widens into it and narrows back.
template <typename T> struct Element;

template <> struct Element<unsigned char>
{
  static unsigned char From(Quantum v) { return v; }
  static Quantum To(unsigned char e) { return e; }
};

// The factor 257 spreads 0..255 over the whole 16-bit range: 255 becomes 65535 and 128 becomes
// 32896. Narrowing truncates, so 32896 gives 128 again but 32895 gives 127.
template <> struct Element<std::uint16_t>
{
  static std::uint16_t From(Quantum v) { return static_cast<std::uint16_t>(v * 257u); }
  static Quantum To(std::uint16_t e) { return static_cast<Quantum>(e / 257u); }
};

// The same scheme in 32 bits: 255 x 16843009 is 4294967295, the largest value, so the product
// cannot overflow. Division truncates here as well.
template <> struct Element<std::uint32_t>
{
  static std::uint32_t From(Quantum v) { return v * 16843009u; }
  static Quantum To(std::uint32_t e) { return static_cast<Quantum>(e / 16843009u); }
};

// Real elements: 1/255 in single precision out; clamped to the sample range in
// (NaN and values below 0 give 0, values past 1 give 255).
template <> struct Element<float>
{
  static float From(Quantum v) { return static_cast<float>(v) * 0.003921569f; }
  static Quantum To(float e) { return RoundToQuantum(static_cast<double>(e) * 255.0); }
};

template <> struct Element<double>
{
  static double From(Quantum v) { return static_cast<double>(v) / 255.0; }
  static Quantum To(double e) { return RoundToQuantum(e * 255.0); }
};

// Fetches one row at a time and advances q across all rows, so the array is packed without
// padding. Sample c of a pixel lands at (row x columns + column) x channels + c: with two columns
// and "RGB", the second row starts at element 6.
template <typename T>
bool ExportRows(const Image *image, long x, long y, unsigned long columns, unsigned long rows,
                const std::vector<Channel> &channels, T *q, ExceptionInfo *exception)
{
  const bool matte = image->matte != 0;
  for (unsigned long row = 0; row < rows; row++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, x, y + static_cast<long>(row), columns, 1, exception);
    if (p == nullptr)
      return false;
    for (unsigned long column = 0; column < columns; column++, p++)
      for (const Channel channel : channels)
      {
        Quantum v = 0;
        switch (channel)
        {
        // Cyan, magenta and yellow share the storage of red, green and blue, so the member is
        // copied without colour conversion.
        case Channel::Red:
        case Channel::Cyan:
          v = p->red;
          break;
        case Channel::Green:
        case Channel::Magenta:
          v = p->green;
          break;
        case Channel::Blue:
        case Channel::Yellow:
          v = p->blue;
          break;
        case Channel::Opacity:
          // The stored opacity counts only when the image has matte; otherwise 0 is exported,
          // whatever the pixel holds.
          v = matte ? p->opacity : 0;
          break;
        case Channel::Black:
          // Black lives in the opacity member of a CMYK pixel, so it is read without regard to
          // matte.
          v = p->opacity;
          break;
        case Channel::Intensity:
          v = static_cast<Quantum>(PixelIntensityToQuantum(*p));
          break;
        }
        *q++ = Element<T>::From(v);
      }
  }
  return true;
}

// The mirror of ExportRows, reading the same packed order. Members that no letter of the map names
// are left unwritten, and letters are applied in map order, so a later one overrides an earlier
// one that writes the same member.
template <typename T>
bool ImportRows(Image *image, long x, long y, unsigned long columns, unsigned long rows,
                const std::vector<Channel> &channels, const T *p)
{
  for (unsigned long row = 0; row < rows; row++)
  {
    PixelPacket *q = GetImagePixels(image, x, y + static_cast<long>(row), columns, 1);
    if (q == nullptr)
      return false;
    // Takes no coordinates, so it is asked for after each row's GetImagePixels, to match the row
    // just fetched.
    IndexPacket *indexes = GetIndexes(image);
    for (unsigned long column = 0; column < columns; column++, q++)
      for (const Channel channel : channels)
      {
        const Quantum v = Element<T>::To(*p++);
        switch (channel)
        {
        case Channel::Red:
        case Channel::Cyan:
          q->red = v;
          break;
        case Channel::Green:
        case Channel::Magenta:
          q->green = v;
          break;
        case Channel::Blue:
        case Channel::Yellow:
          q->blue = v;
          break;
        case Channel::Opacity:
        case Channel::Black:
          q->opacity = v;
          break;
        case Channel::Intensity:
          // The gray colormap has 256 entries, so every sample is a valid index.
          if (indexes != nullptr)
            indexes[column] = v;
          *q = image->colormap[v];
          break;
        }
      }
    // Each row is committed before the next is fetched, so a failure leaves the earlier rows
    // changed.
    if (!SyncImagePixels(image))
      return false;
  }
  return true;
}

// Checks the rectangle's element count fits in memory sizes; false otherwise.
bool CountElements(unsigned long columns, unsigned long rows, std::size_t samples)
{
  // Sized for double, the widest element, so one check covers every storage type: 100 x 50 pixels
  // of three samples count as 120000 bytes. Only the overflow result matters; the product is
  // dropped.
  std::size_t count = 0;
  return CheckedMultiply(columns, rows, samples, &count) &&
         CheckedMultiply(count, sizeof(double), &count);
}
} // namespace

bool ExportImagePixels(const Image *image, long x, long y, unsigned long columns,
                       unsigned long rows, const char *map, StorageType type, void *pixels,
                       ExceptionInfo *exception)
{
  std::vector<Channel> channels;
  if (!ParseMap(map, &channels))
  {
    ThrowException(exception, OptionError, "UnrecognizedPixelMap", map);
    return false;
  }
  // The whole map is checked before the first row, so a refused map leaves the caller's array
  // untouched.
  for (const Channel channel : channels)
    if (IsSeparation(channel) && image->colorspace != CMYKColorspace)
    {
      ThrowException(exception, ImageError, "ColorSeparatedImageRequired", map);
      return false;
    }
  if (!IsStorageType(type))
  {
    ThrowException(exception, OptionError, "UnrecognizedStorageType", map);
    return false;
  }
  if (!CountElements(columns, rows, channels.size()))
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToExportImagePixels");
    return false;
  }
  bool done = false;
  switch (type)
  {
  case CharPixel:
    done = ExportRows(image, x, y, columns, rows, channels, static_cast<unsigned char *>(pixels),
                      exception);
    break;
  case ShortPixel:
    done = ExportRows(image, x, y, columns, rows, channels, static_cast<std::uint16_t *>(pixels),
                      exception);
    break;
  // Both types are handled as 32-bit elements, even on platforms where long has 64 bits.
  case IntegerPixel:
  case LongPixel:
    done = ExportRows(image, x, y, columns, rows, channels, static_cast<std::uint32_t *>(pixels),
                      exception);
    break;
  case FloatPixel:
    done =
        ExportRows(image, x, y, columns, rows, channels, static_cast<float *>(pixels), exception);
    break;
  case DoublePixel:
    done =
        ExportRows(image, x, y, columns, rows, channels, static_cast<double *>(pixels), exception);
    break;
  }
  // The row copy fails only when a row cannot be fetched; the cause may already be in exception by
  // then.
  if (!done)
    ThrowException(exception, CacheError, "UnableToExportImagePixels", image->filename);
  return done;
}

// Errors go to the image's own exception, as there is no exception parameter. The map, type and
// size checks all come before the first change to the image.
bool ImportImagePixels(Image *image, long x, long y, unsigned long columns, unsigned long rows,
                       const char *map, StorageType type, const void *pixels)
{
  std::vector<Channel> channels;
  if (!ParseMap(map, &channels))
  {
    ThrowException(&image->exception, OptionError, "UnrecognizedPixelMap", map);
    return false;
  }
  if (!IsStorageType(type))
  {
    ThrowException(&image->exception, OptionError, "UnrecognizedPixelMap", map);
    return false;
  }
  if (!CountElements(columns, rows, channels.size()))
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToConstituteImage");
    return false;
  }
  // Must run before the rows are copied: ImportRows looks up image->colormap for each intensity
  // sample, and needs all 256 entries there.
  for (const Channel channel : channels)
  {
    if (IsSeparation(channel))
      image->colorspace = CMYKColorspace;
    else if (channel == Channel::Opacity)
      image->matte = 1;
    else if (channel == Channel::Intensity)
    {
      if (!AllocateImageColormap(image, 256))
      {
        ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                       "UnableToConstituteImage");
        return false;
      }
    }
  }
  bool done = false;
  switch (type)
  {
  case CharPixel:
    done = ImportRows(image, x, y, columns, rows, channels,
                      static_cast<const unsigned char *>(pixels));
    break;
  case ShortPixel:
    done = ImportRows(image, x, y, columns, rows, channels,
                      static_cast<const std::uint16_t *>(pixels));
    break;
  case IntegerPixel:
  case LongPixel:
    done = ImportRows(image, x, y, columns, rows, channels,
                      static_cast<const std::uint32_t *>(pixels));
    break;
  case FloatPixel:
    done = ImportRows(image, x, y, columns, rows, channels, static_cast<const float *>(pixels));
    break;
  case DoublePixel:
    done = ImportRows(image, x, y, columns, rows, channels, static_cast<const double *>(pixels));
    break;
  }
  if (!done)
    ThrowException(&image->exception, CacheError, "UnableToImportImagePixels", image->filename);
  return done;
}

// The caller owns the image returned and must destroy it. The array is read during the call only,
// and must hold columns x rows pixels in the map's layout.
Image *ConstituteImage(unsigned long columns, unsigned long rows, const char *map, StorageType type,
                       const void *pixels, ExceptionInfo *exception)
{
  SetExceptionInfo(exception, UndefinedException);
  Image *image = AllocateImage(nullptr);
  if (columns == 0 || rows == 0)
  {
    ThrowException(exception, OptionError, "UnableToConstituteImage",
                   "NonzeroWidthAndHeightRequired");
    DestroyImage(image);
    return nullptr;
  }
  // The size has to be set before SetImage and the import, which work on an image of these
  // dimensions.
  image->columns = columns;
  image->rows = rows;
  if (!SetImage(image, FullyOpaque) ||
      !ImportImagePixels(image, 0, 0, columns, rows, map, type, pixels))
  {
    // The reason is passed on before DestroyImage, since it is held in the image's own exception
    // and goes away with it.
    ThrowException(exception, image->exception.severity, image->exception.reason,
                   image->exception.description);
    DestroyImage(image);
    return nullptr;
  }
  return image;
}
