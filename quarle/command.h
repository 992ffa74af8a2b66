// The option command layer: option words, written as on a command line, applied
// to one image or to every frame of a list and then to the list as a whole.
#ifndef QUARLE_COMMAND_H
#define QUARLE_COMMAND_H

#include <vector>

#include "quarle/image.h"

// Applies the option words of argv (argc words; words without a sign and
// one-character words are skipped) to *image in argument order. *image may be
// replaced by a processed copy; the image it pointed to is then destroyed.
// Operations record their errors in the image's exception record and the walk
// goes on; a word too long (CheckWordLengths) refuses the whole vector, and an
// option whose argument is missing ends the walk (OptionError). Returns
// true when the image's exception severity is 0 at the end; true at once for
// an argc of 0 or less.
bool VarnateImage(const ImageInfo *image_info, int argc, const char *const *argv, Image **image);

// Applies the per-frame options to every frame of the list *images, then the
// list options (append, average, coalesce, deconstruct, flatten, +map, morph,
// mosaic, process, write) in argument order. *images receives the resulting
// list. True when every frame and every write succeeded; true at once, with
// the list untouched, for an argc of 0 or less or a null first word. A word
// too long (CheckWordLengths) refuses the vector whole: false, the list
// untouched, and the reason in its first frame's record.
bool VarnateImages(const ImageInfo *image_info, int argc, const char *const *argv, Image **images);

namespace detail
{
// Checks the length of every word of an option vector as the walks read it:
// an option word, or an argument that names no file, holds at most 1025
// characters (OptionError "OptionLengthExceedsLimit"); a word that names a
// file (an input name, which the walks pass over, the name -write writes, the
// file -map, -mask, -profile and -tile read, a font) at most the 2052 characters of
// the name fields (FileOpenError "FileNameTooLong"). False, with the first
// refusal recorded in exception, when a word is too long.
bool CheckWordLengths(int argc, const char *const *argv, ExceptionInfo *exception);

// One option word that the walks recognise: its name (without the sign), the
// number of words it reads after it with '-' and with '+', and whether it is
// an option of the list walk.
struct VarnateOptionInfo
{
  const char *name;
  unsigned int minus_arguments;
  unsigned int plus_arguments;
  bool list;
};

// Every option of the per-frame walk, then every option of the list walk.
std::vector<VarnateOptionInfo> GetVarnateOptions();
} // namespace detail

#endif
