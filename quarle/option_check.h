// The option checks of the command front ends (convert, composite, montage,
// identify, varnate): each command has a table of the option words it
// accepts, saying which argument each reads, how that argument is checked and
// what the option sets while the words are parsed; one checker walks them all.
#ifndef QUARLE_OPTION_CHECK_H
#define QUARLE_OPTION_CHECK_H

#include <span>
#include <string>

#include "quarle/color.h"
#include "quarle/command_private.h"
#include "quarle/error.h"
#include "quarle/handles.h"
#include "quarle/image.h"
#include "quarle/utility.h"

namespace detail
{
// What a front end holds while it checks its words. A command that keeps more
// derives its own record from this one; its effects cast back to it.
struct CommandState
{
  ImageInfo *image_info;
  ExceptionInfo *exception;
  std::string format = "%w,%h,%m"; // the metadata format, replaced by -format
  bool ping = false;               // -ping: inputs are pinged, not read
  bool listed = false;             // -list printed its table: the command is done
  bool refused = false;            // an effect refused its argument and recorded why
};

// How the argument of an option is checked.
enum class ArgumentCheck : unsigned char
{
  None,      // no argument
  Present,   // any word
  Geometry,  // a word IsGeometry accepts
  Number,    // a word that begins with a decimal integer
  Value,     // one of the row's value words
  Limit,     // -limit: a resource word, then a number
  TypeOrder, // -ordered-dither, -random-threshold: any word, then a number
};

// Which signs a row serves and which of them reads the argument.
enum class Signs : unsigned char
{
  MinusReads, // both signs; '+' reads nothing
  BothRead,   // both signs read the argument
  MinusOnly,  // '-' only ('+' is refused, or served by another row)
  PlusOnly,   // '+' only
};

// Where the last word an option reads may lie, against the command's rule.
enum class Place : unsigned char
{
  Command,   // the command's own rule
  MayBeLast, // the last word of the vector may be read
  NotLast,   // the last word of the vector may not be read
};

// One use of an option as the checker found it.
struct OptionUse
{
  bool plus;
  int index;            // the option word's index in the vector
  const char *word;     // the option word itself
  const char *argument; // the first word read, or null
  const char *second;   // the second word of the two-word options, or null
  int value;            // the value of a value word (the row's fallback when unlisted)
};

using OptionEffect = void (*)(CommandState &state, const OptionUse &use);

// The value words a row accepts: a table of the option walk, words that only
// the command accepts, and one word of the table the command refuses.
struct ValueWords
{
  std::span<const ValueWord> words;
  std::span<const ValueWord> extra = {};
  const char *excluded = nullptr;
};

// One row of a command's option table.
struct CheckedOption
{
  const char *name;
  ArgumentCheck check = ArgumentCheck::None;
  Signs signs = Signs::MinusReads;
  const char *missing = nullptr;      // reason for an argument missing or failing its check
  const ValueWords *words = nullptr;  // the Value check's words
  const char *unrecognized = nullptr; // reason for an unlisted value word; null: any word passes
  int fallback = 0;                   // value of an unlisted word that passes
  OptionEffect effect = nullptr;      // what the option sets while parsing
  Place place = Place::Command;
};

// Rows made short: an option without argument; one whose argument is any
// word, a geometry or a number; one with value words.
constexpr CheckedOption Flag(const char *name, OptionEffect effect = nullptr)
{
  return {.name = name, .effect = effect};
}
constexpr CheckedOption Present(const char *name, const char *missing,
                                OptionEffect effect = nullptr, Signs signs = Signs::MinusReads,
                                Place place = Place::Command)
{
  return {.name = name,
          .check = ArgumentCheck::Present,
          .signs = signs,
          .missing = missing,
          .effect = effect,
          .place = place};
}
constexpr CheckedOption Geometry(const char *name, const char *missing,
                                 OptionEffect effect = nullptr, Signs signs = Signs::MinusReads,
                                 Place place = Place::Command)
{
  return {.name = name,
          .check = ArgumentCheck::Geometry,
          .signs = signs,
          .missing = missing,
          .effect = effect,
          .place = place};
}
constexpr CheckedOption Number(const char *name, const char *missing, OptionEffect effect = nullptr,
                               Signs signs = Signs::MinusReads)
{
  return {.name = name,
          .check = ArgumentCheck::Number,
          .signs = signs,
          .missing = missing,
          .effect = effect};
}
constexpr CheckedOption Value(const char *name, const ValueWords &words, const char *unrecognized,
                              OptionEffect effect = nullptr, const char *missing = "MissingType",
                              Signs signs = Signs::MinusReads)
{
  return {.name = name,
          .check = ArgumentCheck::Value,
          .signs = signs,
          .missing = missing,
          .words = &words,
          .unrecognized = unrecognized,
          .effect = effect};
}

// The value word tables the commands share.
extern const ValueWords kChannelCheck, kColorspaceCheck, kComposeCheck, kCompressCheck,
    kDisposeCheck, kEndianCheck, kFilterCheck, kGravityCheck, kIntentCheck, kInterlaceCheck,
    kListCheck, kNoiseCheck, kPreviewCheck, kTypeCheck, kUnitsCheck, kVirtualPixelCheck;

// What checking one option word came to.
enum class CheckResult
{
  Accepted, // the option and its arguments passed; the index is past them
  Refused,  // OptionError recorded in the state's exception record
  Listed,   // -list printed its table: the command answers true at once
};

// The convert command's table: the model the varnate command's table is made
// from.
std::span<const CheckedOption> ConvertOptions();

// Checks the option word argv[*index] against the table. end is the first
// index the command never lets an option read (the output name's index for a
// command whose last word is its output, else argc). Accepted moves *index to
// the last word the option read and runs the row's effect (which may still
// refuse, setting the state's refused flag); Refused records
// OptionError with the row's reason and the option word (the value word for
// an unlisted one) as description. A name that is not in the table, or whose
// first character is not a lower-case letter or '?', is "UnrecognizedOption".
CheckResult CheckOption(std::span<const CheckedOption> table, CommandState &state, int argc,
                        const char *const *argv, int end, int *index);

// True for a word that names an input: one character, or no leading sign.
bool IsInputName(const char *word);

// Effects shared by the commands.
// A text of the image info: cleared, then with '-' the argument stored.
template <char *ImageInfo::*Field> void StoreInfoText(CommandState &state, const OptionUse &use)
{
  (void)CloneString(&(state.image_info->*Field), nullptr);
  if (!use.plus)
    (void)CloneString(&(state.image_info->*Field), use.argument);
}
// A flag of the image info: 1 for '-', 0 for '+'.
template <unsigned int ImageInfo::*Field>
void StoreInfoFlag(CommandState &state, const OptionUse &use)
{
  state.image_info->*Field = use.plus ? 0 : 1;
}
// A colour of the image info, parsed from the argument with '-'.
template <PixelPacket ImageInfo::*Field>
void StoreInfoColor(CommandState &state, const OptionUse &use)
{
  if (!use.plus)
    (void)QueryColorDatabase(use.argument, &(state.image_info->*Field), state.exception);
}
void StorePage(CommandState &state, const OptionUse &use);
void StoreFill(CommandState &state, const OptionUse &use);
void StoreColorspace(CommandState &state, const OptionUse &use);
void StoreCompression(CommandState &state, const OptionUse &use);
void StoreDepth(CommandState &state, const OptionUse &use);
void StoreEndian(CommandState &state, const OptionUse &use);
void StoreFuzz(CommandState &state, const OptionUse &use);
void StoreInterlace(CommandState &state, const OptionUse &use);
void StorePointsize(CommandState &state, const OptionUse &use);
void StorePreview(CommandState &state, const OptionUse &use);
void StoreQuality(CommandState &state, const OptionUse &use);
void StoreType(CommandState &state, const OptionUse &use);
void StoreUnits(CommandState &state, const OptionUse &use);
void StoreCache(CommandState &state, const OptionUse &use);
void StoreLimit(CommandState &state, const OptionUse &use);
void StoreDebug(CommandState &state, const OptionUse &use);
void StoreLog(CommandState &state, const OptionUse &use);
void StoreSeed(CommandState &state, const OptionUse &use);
void StoreFormat(CommandState &state, const OptionUse &use);
void StorePing(CommandState &state, const OptionUse &use);
void PrintList(CommandState &state, const OptionUse &use);

// Takes name, a command's last word, as its output: the image info's file
// name, with the format a prefix names. An output to standard output ("-",
// "ppm:-") keeps the event log off standard output from here on, before the
// name is parsed and an input is read. False, with "FileNameTooLong" recorded
// and the field left empty, for a name the field cannot hold whole.
[[nodiscard]] bool TakeOutputName(ImageInfo *image_info, const char *name,
                                  ExceptionInfo *exception);

// True when argv holds argc words (no null among them) and argc is at least
// least; otherwise false with OptionError recorded: "MissingAnImageFilename"
// for too few words, "MissingArgument" for a missing one.
bool CheckVector(int argc, const char *const *argv, int least, ExceptionInfo *exception);

// The end of a command whose words ended without an image: false, recording
// OptionError "MissingAnImageFilename" unless an exception is recorded already.
bool MissingImageFilename(ExceptionInfo *exception);

// Appends the metadata text of the image (format expanded) and "\n" to
// *metadata; false, with ResourceLimitError "MemoryAllocationFailed"
// recorded, when the text cannot be made.
bool AppendMetadata(ImageInfo *image_info, Image *image, const std::string &format, char **metadata,
                    ExceptionInfo *exception);

// Reads the input name through the image info (pinged when ping is set) into
// a record of its own, adds what it recorded to exception, and answers the
// frames read (null for none); *good becomes false unless frames came back
// with less than an error recorded. A name the field cannot hold whole is
// refused ("FileNameTooLong") before anything is read.
Image *ReadInput(ImageInfo *image_info, const char *name, bool ping, ExceptionInfo *exception,
                 bool *good);

// Applies the option words argv[first, last) to the list *images with
// VarnateImages, adds every frame's exception to exception and reports them
// (CatchImageException). False when a frame holds an error or the walk failed
// without leaving a warning: the walk answers false for a frame that holds
// only a warning (one its read left, such as a colour profile libpng rejects),
// and that is no failure.
bool ApplyOptionWords(const ImageInfo *image_info, const char *const *argv, int first, int last,
                      Image **images, ExceptionInfo *exception);

// Links the frames of images (which the owner then holds) after the last frame
// the owner holds.
void AppendToList(ImageListPtr &list, Image *images);
} // namespace detail

#endif
