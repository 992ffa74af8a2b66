// The working state of one option walk and the rows of its option tables,
// shared by the settings (command.cpp), the image operations
// (command_operations.cpp) and the list walk (command_list.cpp).
#ifndef QUARLE_COMMAND_PRIVATE_H
#define QUARLE_COMMAND_PRIVATE_H

#include <span>

#include "quarle/draw.h"
#include "quarle/geometry.h"
#include "quarle/handles.h"
#include "quarle/quantize.h"

namespace detail
{
// What one call of VarnateImage works with; nothing of it outlives the call
// except what is written into the image.
struct VarnateState
{
  Image **image;                // the caller's image pointer
  ImageInfoPtr info;            // private copy of the caller's options
  DrawInfoPtr draw;             // private drawing settings
  QuantizeInfo quantize;        // colour reduction at the end
  GeometryInfo geometry;        // real geometries: values carry over between options
  RectangleInfo rectangle;      // integer geometries
  RectangleInfo region;         // the area of a region in force
  Image *region_full = nullptr; // the held full image while a region is in force
  ImageListPtr map;             // the reference image of -map
};

// One option as the walk found it: its sign, its name and the words it reads.
struct OptionCall
{
  bool plus;
  const char *name;
  const char *argument; // null when the option reads no word
  const char *second;   // the second word of the two-word options
};

using OptionHandler = void (*)(VarnateState &state, const OptionCall &call);

// A row of an option table: the name, the words it reads with '-' and '+', and
// what it does.
struct OptionRow
{
  const char *name;
  unsigned char minus_arguments;
  unsigned char plus_arguments;
  OptionHandler apply;
};

// The rows of the settings and of the image operations.
std::span<const OptionRow> SettingRows();
std::span<const OptionRow> OperationRows();

// A value word of an option and the value it stands for.
struct ValueWord
{
  const char *word;
  int value;
};

// The value of the word in the table (compared without regard to case), or
// fallback when none matches.
int LookupValueWord(std::span<const ValueWord> table, const char *word, int fallback);

// The value words of an option by its name ("compress", "gravity", "type",
// ...), as the walks read them; empty for an option that has none. The
// command front ends check their value words against the same tables.
std::span<const ValueWord> OptionValueWords(const char *option);
std::span<const ValueWord> OperationValueWords(const char *option);

// The replace rule: a non-null result takes the place of the current image,
// which is destroyed (in its list, when it has one); a null result leaves the
// current image as it was.
void ReplaceImage(VarnateState &state, Image *result);

// Records the worst exception of from in into, keeping what into holds when
// that is as bad or worse.
void AddException(ExceptionInfo *into, const ExceptionInfo *from);

// Reads the file an option names (at most 2052 characters of the name)
// through the image-info copy; its errors are added to the current image's
// exception record. The list read, or null.
Image *ReadOptionFile(VarnateState &state, const char *name);

// Decimal conversions of a whole word as atol, atoi and atof read them (0 for
// a word that is not a number), clamped to the range instead of overflowing.
long WordToLong(const char *word);
int WordToInt(const char *word);
double WordToReal(const char *word);
} // namespace detail

#endif
