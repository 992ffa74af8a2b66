// The drawing context: every operation appends QVG statements to the wand's
// text and keeps the stack of drawing settings in step; DrawRender hands the
// text to the QVG interpreter.
#include "quarle/drawing_wand.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "quarle/attribute.h"
#include "quarle/base64.h"
#include "quarle/color.h"
#include "quarle/read_write.h"
#include "quarle/error.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"
#include "quarle/render.h"
#include "quarle/utility.h"

namespace
{
// The text grows in steps of this many bytes and keeps at least the reserve
// free before a write, so most statements never move it.
constexpr std::uint64_t kTextStep = 20 * MaxTextSize;
constexpr std::uint64_t kTextReserve = 10 * MaxTextSize;
// Lines of point lists and paths break before this column.
constexpr std::uint32_t kWrapColumn = 78;
constexpr double kDegreesToRadians = 0.017453292519943295;
// Two numeric settings no further apart than this count as equal in NumberDiffers, so setting one
// of them again writes no statement.
constexpr double kEpsilon = 1e-12;
// Pattern offsets and sizes the interpreter accepts.
constexpr double kMaxPatternCoordinate = 1e9;
// Ids end up in attribute keys formatted with "[%.1024s]".
constexpr std::size_t kMaxIdLength = 1024;

// The top is an index, not a count: 0 is the record made with the wand, and it stays until the
// wand is destroyed. Fetch the pointer anew after a push or pop, as the current record is then a
// different one.
DrawInfo *Current(const DrawingWand *wand)
{
  return wand->contexts[wand->top];
}

// Errors are recorded on the wand's image and the drawing call simply returns. Most operations
// return void, so a caller learns of a failure from that exception record.
void Fail(DrawingWand *wand, ExceptionType severity, const char *reason, const char *description)
{
  ThrowException(&wand->image->exception, severity, reason, description);
}

void OutOfMemory(DrawingWand *wand)
{
  Fail(wand, ResourceLimitError, "MemoryAllocationFailed", "UnableToDrawOnImage");
}

// Room for needed more characters and the NUL; false (recorded) when the text
// cannot grow.
bool ReserveText(DrawingWand *wand, std::uint64_t needed)
{
  // Summed in 64 bits, since length and capacity are kept in 32 and the sum could wrap there. The
  // extra 1 is for the closing NUL.
  const std::uint64_t used = static_cast<std::uint64_t>(wand->length) + needed + 1;
  if (wand->text != nullptr && wand->capacity >= used &&
      wand->capacity >= wand->length + kTextReserve)
    return true;
  // Grows by whole steps until the new text and the full reserve both fit. A first short statement
  // therefore gets one step, and the text next moves when less than the reserve is left free.
  std::uint64_t capacity = wand->text != nullptr ? wand->capacity + kTextStep : kTextStep;
  while (capacity < used + kTextReserve)
    capacity += kTextStep;
  // The capacity is stored in 32 bits, so growth past that is refused like a failed allocation.
  // The old text is still in place and stays usable.
  if (capacity > UINT32_MAX)
  {
    OutOfMemory(wand);
    return false;
  }
  // The new block is filled before the old one is released, so a failed allocation loses nothing.
  // After a successful move, pointers into the old text are stale; this is why positions in the
  // text are kept as offsets.
  auto *text = static_cast<char *>(AcquireMemory(static_cast<std::size_t>(capacity)));
  if (text == nullptr)
  {
    OutOfMemory(wand);
    return false;
  }
  if (wand->text != nullptr)
    std::memcpy(text, wand->text, wand->length + 1);
  else
    text[0] = '\0';
  ReleaseMemory(&wand->text);
  wand->text = text;
  wand->capacity = static_cast<std::uint32_t>(capacity);
  return true;
}

// Appends the text as is: indentation first at the start of a line, then the
// characters; the column restarts after a newline. False when memory runs out.
bool WandWrite(DrawingWand *wand, const std::string &text)
{
  // At the start of a line with indent 2, column is 0 and two spaces are added. Once the column
  // has reached the indentation, nothing is added.
  const std::uint32_t pad = wand->column < wand->indent ? wand->indent - wand->column : 0;
  // Space is reserved for padding and text together before either is written, so a failure leaves
  // text, length and column as they were. The write address must be computed after this call
  // because the buffer may have moved.
  if (!ReserveText(wand, static_cast<std::uint64_t>(pad) + text.size()))
    return false;
  std::memset(wand->text + wand->length, ' ', pad);
  wand->length += pad;
  wand->column += pad;
  std::memcpy(wand->text + wand->length, text.data(), text.size());
  wand->length += static_cast<std::uint32_t>(text.size());
  wand->column += static_cast<std::uint32_t>(text.size());
  wand->text[wand->length] = '\0';
  // Looks at the last character alone. A newline in the middle of the text does not restart the
  // column, so callers pass text one line at a time.
  if (wand->length > 1 && wand->text[wand->length - 1] == '\n')
    wand->column = 0;
  return true;
}

// The whole formatted text, measured first so nothing is ever cut.
__attribute__((format(printf, 2, 0))) bool FormatText(std::string *text, const char *format,
                                                      va_list arguments)
{
  // A va_list can be walked only once, and the text is formatted twice: here for its length, then
  // for real. The copy serves the measuring pass.
  va_list measure;
  va_copy(measure, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0)
    return false;
  // One extra place for the NUL that vsnprintf writes, cut off again afterwards. A text of 5
  // characters is formatted into 6 and ends with size 5.
  text->resize(static_cast<std::size_t>(length) + 1);
  (void)std::vsnprintf(text->data(), text->size(), format, arguments);
  text->resize(static_cast<std::size_t>(length));
  return true;
}

// The one writer of statements; -1 when formatting or memory fails.
__attribute__((format(printf, 2, 3))) int WandPrintf(DrawingWand *wand, const char *format, ...)
{
  std::string text;
  va_list arguments;
  va_start(arguments, format);
  const bool formatted = FormatText(&text, format, arguments);
  va_end(arguments);
  if (!formatted)
  {
    // No text exists at this point, so the format string itself is given as the description.
    Fail(wand, DrawError, "UnableToPrint", format);
    return -1;
  }
  // The count covers the formatted text without any indentation WandWrite put before it. Callers
  // test only whether it is negative.
  return WandWrite(wand, text) ? static_cast<int>(text.size()) : -1;
}

// As WandPrintf, starting a new line first when the text would pass the wrap
// column.
__attribute__((format(printf, 2, 3))) int WandPrintfWrapped(DrawingWand *wand, const char *format,
                                                            ...)
{
  std::string text;
  va_list arguments;
  va_start(arguments, format);
  const bool formatted = FormatText(&text, format, arguments);
  va_end(arguments);
  if (!formatted)
  {
    Fail(wand, StreamError, "UnableToPrint", format);
    return -1;
  }
  // At column 70 a text of 8 characters reaches 78 and stays, while one of 9 starts a new line.
  // Text that ends in a newline itself is never moved down.
  if (wand->column + text.size() > kWrapColumn && (text.empty() || text.back() != '\n'))
    if (!WandWrite(wand, "\n"))
      return -1;
  return WandWrite(wand, text) ? static_cast<int>(text.size()) : -1;
}

// Writes the keyword, the points separated by spaces and a closing newline. A null list with a
// count above 0 writes nothing, while a count of 0 writes the bare keyword. The loop stops at the
// first failed write, which leaves the statement without its newline.
void WandPrintPointList(DrawingWand *wand, const char *keyword, unsigned long count,
                        const PointInfo *points)
{
  if (count > 0 && points == nullptr)
    return;
  if (WandPrintf(wand, "%s", keyword) < 0)
    return;
  for (unsigned long i = 0; i < count; i++)
    if (WandPrintfWrapped(wand, " %.4g,%.4g", points[i].x, points[i].y) < 0)
      return;
  (void)WandPrintf(wand, "\n");
}

// Writes the bare color without quotes; SetColor puts them around it. A fully transparent color
// whose three samples are 0 becomes the word "none".
void WandPrintColor(DrawingWand *wand, const PixelPacket *color)
{
  if (color->red == 0 && color->green == 0 && color->blue == 0 &&
      color->opacity == FullyTransparent)
  {
    (void)WandPrintf(wand, "none");
    return;
  }
  char tuple[MaxTextSize];
  // The depth and matte setting of the wand's image go into the conversion, so the same pixel may
  // be written differently for different images.
  GetColorTuple(color, wand->image->depth, wand->image->matte, 1, tuple);
  (void)WandPrintf(wand, "%.1024s", tuple);
}

// Replaces the current transform by m applied before it; the identity
// changes nothing.
void WandComposeAffine(DrawingWand *wand, const AffineMatrix &m)
{
  // An exact comparison, so a transform that is merely close to the identity is still composed.
  // Only the stored transform is skipped here; the callers write their statement in either case.
  if (m.sx == 1.0 && m.rx == 0.0 && m.ry == 0.0 && m.sy == 1.0 && m.tx == 0.0 && m.ty == 0.0)
    return;
  DrawInfo *context = Current(wand);
  // The new transform is the inner one: it acts on coordinates before those already in force.
  // After a scale by 2, a translation by 10 gives tx = 20, so x = 3 lands on 26.
  context->affine = ComposeAffine(context->affine, m);
}

// A quoted value as the QVG reader takes it back: a backslash before every
// backslash and single quote.
std::string Quote(const char *text)
{
  // The text it's becomes 'it\'s' with the outer quotes included. The text must not be null; the
  // callers check that first.
  std::string quoted = "'";
  for (const char *p = text; *p != '\0'; p++)
  {
    if (*p == '\\' || *p == '\'')
      quoted += '\\';
    quoted += *p;
  }
  quoted += '\'';
  return quoted;
}

// Ids name definitions in statements and url references: a letter, then
// letters, digits, '-', '_' or '.', so no id can end a statement or a
// reference early.
bool IsIdentifier(const char *id)
{
  // The cast matters because isalpha is undefined for negative char values, which bytes above 127
  // can be. An empty id fails here too, as its first character is the NUL.
  if (id == nullptr || !std::isalpha(static_cast<unsigned char>(id[0])))
    return false;
  std::size_t length = 0;
  for (const char *p = id; *p != '\0'; p++, length++)
  {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.'))
      return false;
  }
  // So "tile-1" passes, "1tile" and "a b" fail, and an id of exactly 1024 characters is still
  // accepted. A longer one would be cut in the attribute key and could then match another id.
  return length <= kMaxIdLength;
}

// The reporting form of IsIdentifier: a refused id is recorded as an option error, with the id as
// description, and the caller then writes no statement.
bool CheckIdentifier(DrawingWand *wand, const char *id)
{
  if (IsIdentifier(id))
    return true;
  Fail(wand, OptionError, "InvalidIdentifier", id);
  return false;
}

// Decides whether a setter stores and writes its value. While a pattern is open, always_emit is
// set and repeated values are written as well, so the stored pattern body spells out settings that
// were already in force outside it.
bool Changed(const DrawingWand *wand, bool differs)
{
  return differs || wand->always_emit;
}

// A setting that was not made yet counts as different from any value, so the first value given is
// written.
bool TextDiffers(const char *current, const char *value)
{
  return current == nullptr || LocaleCompare(current, value) != 0;
}

bool NumberDiffers(double current, double value)
{
  // Written as a negated comparison so that a NaN on either side counts as a difference; a plain
  // "greater than" would treat it as unchanged.
  return !(std::fabs(current - value) <= kEpsilon);
}

bool ColorDiffers(const PixelPacket &a, const PixelPacket &b)
{
  return a.red != b.red || a.green != b.green || a.blue != b.blue || a.opacity != b.opacity;
}

// The opacity byte of an opacity value from 0 (transparent) to 1 (opaque).
Quantum OpacityByte(double value)
{
  // The negated test turns a NaN into 0 along with the negative values, so the conversion to an
  // integer below gets a number in range.
  if (!(value >= 0.0))
    value = 0.0;
  if (value > 1.0)
    value = 1.0;
  // The scale is reversed: 1 gives byte 0 and 0 gives MaxSample. Adding 0.5 before the cast rounds
  // to the nearest step instead of cutting down.
  return static_cast<Quantum>(static_cast<unsigned>((1.0 - value) * MaxSample + 0.5) & 0xff);
}

// Maps an enumeration value to its word by position, where first is the value of the first word.
// With first 1 and the words butt, round, square, index 2 gives "round". Index 0 gives null, and
// so does any index past the list, so the words must keep the order of the enumeration.
const char *Word(int index, std::initializer_list<const char *> words, int first = 0)
{
  int i = first;
  for (const char *word : words)
    if (i++ == index)
      return word;
  return nullptr;
}

// Sets a text setting kept in *field and writes keyword with the quoted value.
void SetText(DrawingWand *wand, char **field, const char *keyword, const char *value)
{
  // Null is ignored, so it cannot be used to clear a setting. The stored value is updated together
  // with the statement, which lets the next call compare against it.
  if (value == nullptr || !Changed(wand, TextDiffers(*field, value)))
    return;
  (void)CloneString(field, value);
  (void)WandPrintf(wand, "%s %s\n", keyword, Quote(value).c_str());
}

void SetColor(DrawingWand *wand, PixelPacket *field, const char *keyword, const PixelPacket *color,
              bool substitute)
{
  if (color == nullptr)
    return;
  // The stored color and the written one can differ. With substitute, a color that is not fully
  // transparent is stored with the opacity of the current settings, while the statement below
  // carries the color as the caller gave it.
  PixelPacket stored = *color;
  if (substitute && stored.opacity != FullyTransparent)
    stored.opacity = Current(wand)->opacity;
  // Compares with the stored form, after the substitution. Comparing the caller's color instead
  // would report a change each time its opacity differs from the current one.
  if (!Changed(wand, ColorDiffers(*field, stored)))
    return;
  *field = stored;
  if (WandPrintf(wand, "%s '", keyword) < 0)
    return;
  WandPrintColor(wand, color);
  (void)WandPrintf(wand, "'\n");
}

void SetColorString(DrawingWand *wand, void (*setter)(DrawingWand *, const PixelPacket *),
                    const char *color)
{
  if (color == nullptr)
    return;
  // The name is resolved to a pixel and passed to the matching pixel setter, so both forms share
  // its change check. When the lookup fails, the setter is not called and the setting stays as it
  // was.
  PixelPacket pixel{};
  if (QueryColorDatabase(color, &pixel, &wand->image->exception))
    setter(wand, &pixel);
}

// The url of a pattern defined on the image: "#id". Records severity with the
// reason and the url as description when it is not.
bool CheckPatternURL(DrawingWand *wand, const char *url, ExceptionType severity,
                     const char *relative_reason)
{
  // The order of the tests matters: null is caught before the first character is read, and the id
  // is checked only after the "#".
  if (url == nullptr || url[0] != '#' || !IsIdentifier(url + 1))
  {
    Fail(wand, severity, relative_reason, url);
    return false;
  }
  char key[MaxTextSize];
  // Builds the key under which DrawPopPattern stores a body, so "#dots" looks for "[dots]". A
  // pattern can therefore be used only after its definition has been closed on the same image.
  FormatString(key, "[%.1024s]", url + 1);
  if (GetImageAttribute(wand->image, key) == nullptr)
  {
    Fail(wand, severity, "URLNotFound", url);
    return false;
  }
  return true;
}

void WandPathCommand(DrawingWand *wand, PathOperation operation, PathMode mode, char absolute,
                     const char *coordinates)
{
  // A repeated command of the same kind and mode leaves out its letter, so two absolute lines to
  // 1,2 and 3,4 become "L1,2 3,4". The space before the coordinates stands in for the letter as
  // separator.
  if (wand->path_operation == operation && wand->path_mode == mode)
  {
    (void)WandPrintfWrapped(wand, " %s", coordinates);
    return;
  }
  wand->path_operation = operation;
  wand->path_mode = mode;
  // The callers pass the capital letter, which stands for absolute coordinates. Any other mode
  // writes it in lower case, the relative form.
  const char letter =
      mode == AbsolutePathMode ? absolute : static_cast<char>(std::tolower(absolute));
  (void)WandPrintfWrapped(wand, "%c%s", letter, coordinates);
}

__attribute__((format(printf, 5, 6))) void WandPath(DrawingWand *wand, PathOperation operation,
                                                    PathMode mode, char absolute,
                                                    const char *format, ...)
{
  // The coordinates are formatted before the letter is chosen, so a formatting failure leaves the
  // remembered operation and mode unchanged.
  std::string coordinates;
  va_list arguments;
  va_start(arguments, format);
  const bool formatted = FormatText(&coordinates, format, arguments);
  va_end(arguments);
  if (!formatted)
  {
    Fail(wand, StreamError, "UnableToPrint", format);
    return;
  }
  WandPathCommand(wand, operation, mode, absolute, coordinates.c_str());
}

// A new copy the caller frees, null for null.
char *NewCopy(const char *text)
{
  return text != nullptr ? AllocateString(text) : nullptr;
}

// Pops are not matched against pushes here, so the indentation stops at 0 when there are more pops
// than pushes.
void Outdent(DrawingWand *wand)
{
  if (wand->indent > 0)
    wand->indent--;
}
} // namespace

// The image is borrowed and must outlive the wand; only NewDrawingWand hands over ownership.
// Returns null for a null image or when the context array cannot be allocated, while a failure to
// allocate the wand itself is fatal.
DrawingWand *AllocateDrawingWand(const DrawInfo *settings, Image *image)
{
  if (image == nullptr)
    return nullptr;
  auto *wand = static_cast<DrawingWand *>(AcquireMemory(sizeof(DrawingWand)));
  if (wand == nullptr)
    QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed",
                     "UnableToAllocateDrawingWand");
  // The zeros are the starting state: top 0, no text, no indentation, no open pattern and an image
  // that is not owned.
  std::memset(static_cast<void *>(wand), 0, sizeof(*wand));
  wand->image = image;
  wand->contexts = static_cast<DrawInfo **>(AcquireMemory(sizeof(DrawInfo *)));
  if (wand->contexts == nullptr)
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToDrawOnImage");
    ReleaseMemory(&wand);
    return nullptr;
  }
  // Two separate copies of the same settings: the first follows every setter, the second stays as
  // it is for DrawRender to draw with.
  wand->contexts[0] = CloneDrawInfo(nullptr, settings);
  wand->base = CloneDrawInfo(nullptr, settings);
  wand->signature = QuarleSignature;
  return wand;
}

DrawingWand *NewDrawingWand()
{
  Image *image = AllocateImage(nullptr);
  DrawingWand *wand = AllocateDrawingWand(nullptr, image);
  if (wand == nullptr)
  {
    DestroyImage(image);
    return nullptr;
  }
  // Set only once the wand exists. From here on DestroyDrawingWand destroys the image, while the
  // failure branch above has to do it itself.
  wand->owns_image = 1;
  return wand;
}

void DestroyDrawingWand(DrawingWand *wand)
{
  if (wand == nullptr)
    return;
  wand->indent = 0;
  wand->path_operation = PathDefaultOperation;
  wand->path_mode = DefaultPathMode;
  // Contexts still pushed are destroyed along with the first one, so a wand can be dropped without
  // balancing its pushes.
  for (std::int32_t i = wand->top; i >= 0; i--)
    DestroyDrawInfo(wand->contexts[i]);
  ReleaseMemory(&wand->contexts);
  DestroyDrawInfo(wand->base);
  ReleaseMemory(&wand->pattern_id);
  ReleaseMemory(&wand->text);
  // An image given to AllocateDrawingWand stays with the caller, who can still read the errors
  // recorded on it.
  if (wand->owns_image)
    DestroyImage(wand->image);
  wand->image = nullptr;
  wand->signature = 0;
  ReleaseMemory(&wand);
}

bool DrawRender(DrawingWand *wand)
{
  // An empty drawing counts as success and leaves the image untouched.
  if (wand->text == nullptr || wand->length == 0)
    return true;
  // The text replays every setting and transform made since the wand was
  // made, so it is drawn over the settings the wand began with.
  wand->base->primitive = wand->text;
  (void)LogEvent(RenderEvent, "quarle/drawing_wand", "unknown", 4012, "QVG:\n'%s'\n", wand->text);
  const bool status = DrawImage(wand->image, wand->base);
  // The base settings only borrowed the text. Without this reset, DestroyDrawingWand would release
  // the same buffer twice, once through base and once as the wand's text. The text is kept, so
  // another render draws it all again.
  wand->base->primitive = nullptr;
  return status;
}

// Puts a copy of the text so far into the current settings and returns them. The record still
// belongs to the wand: the caller must not destroy it, and it is gone once its context is popped.
// Statements written later are not in the copy.
DrawInfo *DrawGetCurrentContext(DrawingWand *wand)
{
  DrawInfo *context = Current(wand);
  (void)CloneString(&context->primitive, wand->text);
  return context;
}

// Like the other shape calls, this only appends a statement; nothing is drawn before DrawRender.
// Coordinates keep four significant digits, so 1234.6 is written as 1235 and 0.123456 as 0.1235.
void DrawAnnotation(DrawingWand *wand, double x, double y, const char *text)
{
  if (text == nullptr)
    return;
  // The whole text: a cut could split an escape and open the quote.
  (void)WandPrintf(wand, "text %.4g,%.4g %s\n", x, y, Quote(text).c_str());
}

void DrawArc(DrawingWand *wand, double sx, double sy, double ex, double ey, double sd, double ed)
{
  (void)WandPrintf(wand, "arc %.4g,%.4g %.4g,%.4g %.4g,%.4g\n", sx, sy, ex, ey, sd, ed);
}

// Shares the list writer with the polygon and the polyline, so a long list is broken over several
// lines and ends with one newline.
void DrawBezier(DrawingWand *wand, unsigned long count, const PointInfo *points)
{
  WandPrintPointList(wand, "bezier", count, points);
}

void DrawCircle(DrawingWand *wand, double ox, double oy, double px, double py)
{
  (void)WandPrintf(wand, "circle %.4g,%.4g %.4g,%.4g\n", ox, oy, px, py);
}

namespace
{
// The words follow PaintMethod from PointMethod, which is 0. A value outside the enumeration gives
// null.
const char *MethodWord(PaintMethod method)
{
  return Word(method, {"point", "replace", "floodfill", "filltoborder", "reset"});
}
} // namespace

// A method without a word writes nothing and records no error.
void DrawColor(DrawingWand *wand, double x, double y, PaintMethod method)
{
  if (const char *word = MethodWord(method))
    (void)WandPrintf(wand, "color %.4g,%.4g %s\n", x, y, word);
}

void DrawComment(DrawingWand *wand, const char *comment)
{
  if (comment == nullptr)
    return;
  // One "#" line per line of the comment: a newline in it would otherwise
  // start a statement.
  const char *line = comment;
  // The comment "a\nb" becomes the lines "#a" and "#b", and one that ends in a newline adds a
  // final line with only "#". The last line is the one without a newline after it.
  for (;;)
  {
    const char *end = std::strchr(line, '\n');
    const std::size_t length =
        end != nullptr ? static_cast<std::size_t>(end - line) : std::strlen(line);
    std::string text = "#";
    text.append(line, length);
    text += '\n';
    // Uses WandWrite directly because the line is already complete. The loop ends after the last
    // line or at the first failed write.
    if (WandWrite(wand, text) == false || end == nullptr)
      return;
    line = end + 1;
  }
}

namespace
{
// The compose words the interpreter's "image" statement knows, for the
// operators 1 to 18.
constexpr const char *kComposeWords[] = {
    "over",  "in",      "out",       "atop",       "xor",         "plus",
    "minus", "add",     "subtract",  "difference", "multiply",    "bumpmap",
    "copy",  "copyred", "copygreen", "copyblue",   "copyopacity", "clear"};
} // namespace

void DrawComposite(DrawingWand *wand, CompositeOperator compose, double x, double y, double width,
                   double height, const Image *image)
{
  if (image == nullptr)
    return;
  // The word for an undefined operator. The table below starts at OverComposite, so the operator
  // minus that value is its index.
  const char *word = "copy";
  if (compose >= OverComposite && compose <= ClearComposite)
    word = kComposeWords[compose - OverComposite];
  else if (compose != UndefinedComposite)
  {
    // Operators the image statement cannot name would make the whole drawing
    // fail where the statement stands.
    char description[MaxTextSize];
    FormatString(description, "%d", static_cast<int>(compose));
    Fail(wand, OptionError, "UnsupportedComposeOperator", description);
    return;
  }
  // The encoder works on a deep copy, so the caller's image is left alone. The two smart pointers
  // release the copy and its image info on every return below.
  ImageListPtr clone(CloneImage(image, 0, 0, true, &wand->image->exception));
  if (clone == nullptr)
    return;
  ImageInfoPtr image_info(CloneImageInfo(nullptr));
  std::size_t blob_length = 0;
  ProgressPause pause;
  auto *blob = static_cast<unsigned char *>(
      ImageToBlob(image_info.get(), clone.get(), &blob_length, &wand->image->exception));
  pause.Resume();
  if (blob == nullptr)
    return;
  std::size_t encoded_length = 0;
  // The encoded text is a new buffer, so the blob can be released at once, before the result is
  // even checked.
  char *encoded = Base64Encode(blob, blob_length, &encoded_length);
  ReleaseMemory(&blob);
  if (encoded == nullptr)
  {
    char description[MaxTextSize];
    FormatString(description, "%ld bytes", static_cast<long>(4 * blob_length / 3 + 4));
    Fail(wand, ResourceLimitWarning, "UnableToAllocateMemory", description);
    return;
  }
  char *mime = FormatToMimeType(image->format);
  // Opens a quoted value that runs over many lines and is closed after the loop. The type comes
  // from the source image's format, with a general binary type when the format has none.
  const int written =
      WandPrintf(wand, "image %s %.4g,%.4g %.4g,%.4g 'data:%s;base64,\n", word, x, y, width, height,
                 mime != nullptr ? mime : "application/octet-stream");
  ReleaseMemory(&mime);
  // A failed header skips the data altogether. Otherwise the text goes out in lines of 76
  // characters: 200 characters give 76, 76 and 48, with a newline after the first two only, since
  // the closing quote follows the last.
  for (std::size_t i = 0; written >= 0 && i < encoded_length; i += 76)
  {
    const std::size_t piece = std::min<std::size_t>(76, encoded_length - i);
    if (!WandWrite(wand,
                   std::string(encoded + i, piece) + (i + piece < encoded_length ? "\n" : "")))
      break;
  }
  ReleaseMemory(&encoded);
  // The header opened a quote, so closing it is attempted even when a data line could not be
  // written.
  if (written >= 0)
    (void)WandPrintf(wand, "'\n");
}

void DrawEllipse(DrawingWand *wand, double ox, double oy, double rx, double ry, double start,
                 double end)
{
  (void)WandPrintf(wand, "ellipse %.4g,%.4g %.4g,%.4g %.4g,%.4g\n", ox, oy, rx, ry, start, end);
}

void DrawLine(DrawingWand *wand, double sx, double sy, double ex, double ey)
{
  (void)WandPrintf(wand, "line %.4g,%.4g %.4g,%.4g\n", sx, sy, ex, ey);
}

// The same form as DrawColor under another keyword, and it too drops a method that has no word.
void DrawMatte(DrawingWand *wand, double x, double y, PaintMethod method)
{
  if (const char *word = MethodWord(method))
    (void)WandPrintf(wand, "matte %.4g,%.4g %s\n", x, y, word);
}

void DrawPoint(DrawingWand *wand, double x, double y)
{
  (void)WandPrintf(wand, "point %.4g,%.4g\n", x, y);
}

void DrawPolygon(DrawingWand *wand, unsigned long count, const PointInfo *points)
{
  WandPrintPointList(wand, "polygon", count, points);
}

void DrawPolyline(DrawingWand *wand, unsigned long count, const PointInfo *points)
{
  WandPrintPointList(wand, "polyline", count, points);
}

void DrawRectangle(DrawingWand *wand, double x1, double y1, double x2, double y2)
{
  (void)WandPrintf(wand, "rectangle %.4g,%.4g %.4g,%.4g\n", x1, y1, x2, y2);
}

void DrawRoundRectangle(DrawingWand *wand, double x1, double y1, double x2, double y2, double rx,
                        double ry)
{
  (void)WandPrintf(wand, "roundrectangle %.4g,%.4g %.4g,%.4g %.4g,%.4g\n", x1, y1, x2, y2, rx, ry);
}

// The four bounds are whole numbers written with spaces between them, unlike the comma pairs of
// the shape statements.
void DrawSetViewbox(DrawingWand *wand, unsigned long x1, unsigned long y1, unsigned long x2,
                    unsigned long y2)
{
  (void)WandPrintf(wand, "viewbox %lu %lu %lu %lu\n", x1, y1, x2, y2);
}

void DrawAffine(DrawingWand *wand, const AffineMatrix *affine)
{
  if (affine == nullptr)
    return;
  // The settings keep the factors in full precision, while the statement rounds them to six
  // significant digits. That is two more than other coordinates get, since an error in a factor
  // grows with the distance from the origin.
  WandComposeAffine(wand, *affine);
  (void)WandPrintf(wand, "affine %.6g,%.6g,%.6g,%.6g,%.6g,%.6g\n", affine->sx, affine->rx,
                   affine->ry, affine->sy, affine->tx, affine->ty);
}

void DrawRotate(DrawingWand *wand, double degrees)
{
  // Whole turns are removed first, so 450 is computed as 90. A quarter turn gives sx 0, rx 1, ry
  // -1 and sy 0, which takes the point (1, 0) to (0, 1). The statement keeps the degrees as given.
  const double angle = std::fmod(degrees, 360.0) * kDegreesToRadians;
  WandComposeAffine(wand, AffineMatrix{std::cos(angle), std::sin(angle), -std::sin(angle),
                                       std::cos(angle), 0, 0});
  (void)WandPrintf(wand, "rotate %.4g\n", degrees);
}

// A scale of 1,1 leaves the stored transform alone but is still written.
void DrawScale(DrawingWand *wand, double x, double y)
{
  WandComposeAffine(wand, AffineMatrix{x, 0.0, 0.0, y, 0.0, 0.0});
  (void)WandPrintf(wand, "scale %.4g,%.4g\n", x, y);
}

void DrawSkewX(DrawingWand *wand, double degrees)
{
  // The tangent goes into ry, so x moves in proportion to y: at 45 degrees the point (0, 1) goes
  // to (1, 1).
  const double skew = std::tan(std::fmod(degrees, 360.0) * kDegreesToRadians);
  WandComposeAffine(wand, AffineMatrix{1.0, 0.0, skew, 1.0, 0.0, 0.0});
  (void)WandPrintf(wand, "skewX %.4g\n", degrees);
}

void DrawSkewY(DrawingWand *wand, double degrees)
{
  // The counterpart of DrawSkewX, with the tangent in rx: at 45 degrees the point (1, 0) goes to
  // (1, 1).
  const double skew = std::tan(std::fmod(degrees, 360.0) * kDegreesToRadians);
  WandComposeAffine(wand, AffineMatrix{1.0, skew, 0.0, 1.0, 0.0, 0.0});
  (void)WandPrintf(wand, "skewY %.4g\n", degrees);
}

void DrawTranslate(DrawingWand *wand, double x, double y)
{
  // The shift is measured in current coordinates, so an earlier scale or rotation applies to it
  // too.
  WandComposeAffine(wand, AffineMatrix{1.0, 0.0, 0.0, 1.0, x, y});
  (void)WandPrintf(wand, "translate %.4g,%.4g\n", x, y);
}

void DrawSetClipPath(DrawingWand *wand, const char *name)
{
  // Checks only the form of the name, because it goes into the url without quotes. Unlike a
  // pattern url, it is not looked up on the image.
  if (name == nullptr || !CheckIdentifier(wand, name))
    return;
  DrawInfo *context = Current(wand);
  if (!Changed(wand, TextDiffers(context->clip_path, name)))
    return;
  (void)CloneString(&context->clip_path, name);
  (void)WandPrintf(wand, "clip-path url(#%s)\n", name);
}

namespace
{
// The words start at EvenOddRule, so UndefinedRule has none. A setter given that value stores it
// but writes no statement.
const char *RuleWord(FillRule rule)
{
  return Word(rule, {"evenodd", "nonzero"}, EvenOddRule);
}
} // namespace

// Stores the rule in fill_rule, the same field DrawSetFillRule uses, so the getters for the clip
// rule and the fill rule return the same value.
void DrawSetClipRule(DrawingWand *wand, FillRule rule)
{
  DrawInfo *context = Current(wand);
  if (!Changed(wand, context->fill_rule != rule))
    return;
  context->fill_rule = rule;
  if (const char *word = RuleWord(rule))
    (void)WandPrintf(wand, "clip-rule %s\n", word);
}

void DrawSetClipUnits(DrawingWand *wand, ClipPathUnits units)
{
  DrawInfo *context = Current(wand);
  if (!Changed(wand, context->clip_units != units))
    return;
  context->clip_units = units;
  if (units == ObjectBoundingBox)
    WandComposeAffine(wand, AffineMatrix{context->bounds.x2, 0.0, 0.0, context->bounds.y2,
                                         context->bounds.x1, context->bounds.y1});
  if (const char *word = Word(units, {"userSpace", "userSpaceOnUse", "objectBoundingBox"}))
    (void)WandPrintf(wand, "clip-units %s\n", word);
}

// The stored fill takes the opacity last set with DrawSetFillOpacity unless the color is fully
// transparent.
void DrawSetFillColor(DrawingWand *wand, const PixelPacket *color)
{
  SetColor(wand, &Current(wand)->fill, "fill", color, true);
}

void DrawSetFillColorString(DrawingWand *wand, const char *color)
{
  SetColorString(wand, DrawSetFillColor, color);
}

void DrawSetFillPatternURL(DrawingWand *wand, const char *url)
{
  // A url that is malformed or names no stored pattern is recorded as a warning, and neither the
  // settings nor the text change.
  if (!CheckPatternURL(wand, url, DrawWarning, "NotARelativeuRL"))
    return;
  DrawInfo *context = Current(wand);
  // A pattern url is written each time, without a change check, because the settings keep no
  // record of it. Only the opacity of a visible fill is brought in line with the current one.
  if (context->fill.opacity != FullyTransparent)
    context->fill.opacity = context->opacity;
  (void)WandPrintf(wand, "fill url(%.1024s)\n", url);
}

void DrawSetFillOpacity(DrawingWand *wand, double opacity)
{
  DrawInfo *context = Current(wand);
  // The comparison is made on the byte, so two opacities that round to the same step write only
  // one statement.
  const Quantum q = OpacityByte(opacity);
  if (!Changed(wand, context->opacity != q))
    return;
  // Kept beside the fill color and not in it: the stored fill stays as it is until the next color
  // or pattern picks this opacity up.
  context->opacity = q;
  (void)WandPrintf(wand, "fill-opacity %.4g\n", opacity);
}

void DrawSetFillRule(DrawingWand *wand, FillRule rule)
{
  DrawInfo *context = Current(wand);
  if (!Changed(wand, context->fill_rule != rule))
    return;
  context->fill_rule = rule;
  if (const char *word = RuleWord(rule))
    (void)WandPrintf(wand, "fill-rule %s\n", word);
}

void DrawSetFont(DrawingWand *wand, const char *font)
{
  // The address of the field in the current context is passed, so SetText can replace the string
  // there. DrawSetFontFamily and DrawSetTextEncoding work the same way.
  SetText(wand, &Current(wand)->font, "font", font);
}

void DrawSetFontFamily(DrawingWand *wand, const char *family)
{
  SetText(wand, &Current(wand)->family, "font-family", family);
}

void DrawSetFontSize(DrawingWand *wand, double pointsize)
{
  DrawInfo *context = Current(wand);
  if (!Changed(wand, NumberDiffers(context->pointsize, pointsize)))
    return;
  context->pointsize = pointsize;
  (void)WandPrintf(wand, "font-size %.4g\n", pointsize);
}

void DrawSetFontStretch(DrawingWand *wand, StretchType stretch)
{
  DrawInfo *context = Current(wand);
  if (!Changed(wand, context->stretch != stretch))
    return;
  context->stretch = stretch;
  // Picked by position from 0, so the order of the words must match StretchType. A value past the
  // last word is stored without a statement.
  if (const char *word = Word(stretch, {"normal", "ultra-condensed", "extra-condensed", "condensed",
                                        "semi-condensed", "semi-expanded", "expanded",
                                        "extra-expanded", "ultra-expanded", "all"}))
    (void)WandPrintf(wand, "font-stretch '%s'\n", word);
}

void DrawSetFontStyle(DrawingWand *wand, StyleType style)
{
  DrawInfo *context = Current(wand);
  if (!Changed(wand, context->style != style))
    return;
  context->style = style;
  if (const char *word = Word(style, {"normal", "italic", "oblique", "all"}))
    (void)WandPrintf(wand, "font-style '%s'\n", word);
}

void DrawSetFontWeight(DrawingWand *wand, unsigned long weight)
{
  DrawInfo *context = Current(wand);
  if (!Changed(wand, context->weight != weight))
    return;
  context->weight = weight;
  (void)WandPrintf(wand, "font-weight %lu\n", weight);
}

void DrawSetGravity(DrawingWand *wand, GravityType gravity)
{
  DrawInfo *context = Current(wand);
  if (!Changed(wand, context->gravity != gravity))
    return;
  context->gravity = gravity;
  // The words count from NorthWestGravity, so a lower value has no word and is stored without a
  // statement.
  if (const char *word = Word(gravity,
                              {"NorthWest", "North", "NorthEast", "West", "Center", "East",
                               "SouthWest", "South", "SouthEast"},
                              NorthWestGravity))
    (void)WandPrintf(wand, "gravity %s\n", word);
}

void DrawSetStrokeColor(DrawingWand *wand, const PixelPacket *color)
{
  SetColor(wand, &Current(wand)->stroke, "stroke", color, true);
}

void DrawSetStrokeColorString(DrawingWand *wand, const char *color)
{
  SetColorString(wand, DrawSetStrokeColor, color);
}

void DrawSetStrokePatternURL(DrawingWand *wand, const char *url)
{
  // Works like the fill pattern, but a malformed or unknown url is recorded as an option warning
  // instead of a draw warning.
  if (!CheckPatternURL(wand, url, OptionWarning, "NotARelativeURL"))
    return;
  DrawInfo *context = Current(wand);
  if (context->stroke.opacity != FullyTransparent)
    context->stroke.opacity = context->opacity;
  (void)WandPrintf(wand, "stroke url(%.1024s)\n", url);
}

void DrawSetStrokeAntialias(DrawingWand *wand, unsigned int antialias)
{
  DrawInfo *context = Current(wand);
  if (!Changed(wand, context->stroke_antialias != antialias))
    return;
  // The value is stored as given while the statement has only 0 or 1. Setting 5 writes 1, and the
  // getter returns 5.
  context->stroke_antialias = antialias;
  (void)WandPrintf(wand, "stroke-antialias %i\n", antialias != 0 ? 1 : 0);
}

void DrawSetStrokeDashArray(DrawingWand *wand, unsigned long count, const double *values)
{
  if (count > 0 && values == nullptr)
    return;
  // The settings keep a dash list ended by 0.0, so every length must be a
  // positive number.
  for (unsigned long i = 0; i < count; i++)
    if (!(values[i] > 0.0) || !std::isfinite(values[i]))
    {
      Fail(wand, OptionError, "InvalidDashArray", nullptr);
      return;
    }
  DrawInfo *context = Current(wand);
  // With no stored list, only a count above 0 is a change. Otherwise the lengths are compared
  // first, and the values only when they agree, which keeps the index inside both lists: 4,2
  // against 4,2,1 already differs by length.
  bool differs = false;
  if (context->dash_pattern != nullptr)
  {
    unsigned long length = 0;
    while (context->dash_pattern[length] != 0.0)
      length++;
    differs = length != count;
    for (unsigned long i = 0; !differs && i < count; i++)
      differs = NumberDiffers(context->dash_pattern[i], values[i]);
  }
  else
    differs = count > 0;
  if (!Changed(wand, differs))
    return;
  // The old list is released before the new values are copied, so values must not point into the
  // settings themselves. The array from DrawGetStrokeDashArray is a separate copy and can be
  // passed.
  ReleaseMemory(&context->dash_pattern);
  if (count > 0)
  {
    // One more place than there are lengths, for the 0.0 that ends the list. CloneDrawInfo and the
    // getter search for that end mark.
    context->dash_pattern = static_cast<double *>(AcquireMemory((count + 1) * sizeof(double)));
    if (context->dash_pattern == nullptr)
    {
      OutOfMemory(wand);
      return;
    }
    std::memcpy(context->dash_pattern, values, count * sizeof(double));
    context->dash_pattern[count] = 0.0;
  }
  // Exactly the lengths: the interpreter repeats an odd list itself.
  std::string text = "stroke-dasharray ";
  // An empty list turns dashing off and needs a word of its own, since the keyword alone would say
  // nothing.
  if (count == 0)
    text += "none";
  for (unsigned long i = 0; i < count; i++)
  {
    char number[MaxTextSize];
    // The comma goes before every number but the first, so 4 and 2.5 give "4,2.5".
    FormatString(number, i == 0 ? "%.4g" : ",%.4g", values[i]);
    text += number;
  }
  (void)WandWrite(wand, text + "\n");
}

void DrawSetStrokeDashOffset(DrawingWand *wand, double offset)
{
  DrawInfo *context = Current(wand);
  if (!Changed(wand, NumberDiffers(context->dash_offset, offset)))
    return;
  context->dash_offset = offset;
  (void)WandPrintf(wand, "stroke-dashoffset %.4g\n", offset);
}

void DrawSetStrokeLineCap(DrawingWand *wand, LineCap linecap)
{
  DrawInfo *context = Current(wand);
  if (!Changed(wand, context->linecap != linecap))
    return;
  context->linecap = linecap;
  // Counts from ButtCap, so UndefinedCap is stored without a statement. DrawSetStrokeLineJoin does
  // the same from MiterJoin.
  if (const char *word = Word(linecap, {"butt", "round", "square"}, ButtCap))
    (void)WandPrintf(wand, "stroke-linecap %s\n", word);
}

void DrawSetStrokeLineJoin(DrawingWand *wand, LineJoin linejoin)
{
  DrawInfo *context = Current(wand);
  if (!Changed(wand, context->linejoin != linejoin))
    return;
  context->linejoin = linejoin;
  if (const char *word = Word(linejoin, {"miter", "round", "bevel"}, MiterJoin))
    (void)WandPrintf(wand, "stroke-linejoin %s\n", word);
}

void DrawSetStrokeMiterLimit(DrawingWand *wand, unsigned long miterlimit)
{
  DrawInfo *context = Current(wand);
  if (context->miterlimit == miterlimit)
    return;
  context->miterlimit = miterlimit;
  (void)WandPrintf(wand, "stroke-miterlimit %lu\n", miterlimit);
}

void DrawSetStrokeOpacity(DrawingWand *wand, double opacity)
{
  DrawInfo *context = Current(wand);
  const Quantum q = OpacityByte(opacity);
  if (!Changed(wand, context->stroke.opacity != q))
    return;
  // Stored in the stroke color itself, where DrawGetStrokeOpacity reads it back; the fill opacity
  // has a field of its own.
  context->stroke.opacity = q;
  (void)WandPrintf(wand, "stroke-opacity %.4g\n", opacity);
}

void DrawSetStrokeWidth(DrawingWand *wand, double width)
{
  DrawInfo *context = Current(wand);
  if (!Changed(wand, NumberDiffers(context->stroke_width, width)))
    return;
  context->stroke_width = width;
  (void)WandPrintf(wand, "stroke-width %.4g\n", width);
}

void DrawSetTextAntialias(DrawingWand *wand, unsigned int antialias)
{
  DrawInfo *context = Current(wand);
  if (!Changed(wand, context->text_antialias != antialias))
    return;
  context->text_antialias = antialias;
  (void)WandPrintf(wand, "text-antialias %i\n", antialias != 0 ? 1 : 0);
}

void DrawSetTextDecoration(DrawingWand *wand, DecorationType decoration)
{
  DrawInfo *context = Current(wand);
  if (!Changed(wand, context->decorate != decoration))
    return;
  context->decorate = decoration;
  if (const char *word = Word(decoration, {"none", "underline", "overline", "line-through"}))
    (void)WandPrintf(wand, "decorate %s\n", word);
}

void DrawSetTextEncoding(DrawingWand *wand, const char *encoding)
{
  SetText(wand, &Current(wand)->encoding, "encoding", encoding);
}

void DrawSetTextUnderColor(DrawingWand *wand, const PixelPacket *color)
{
  // The false keeps the under color's own opacity, where the fill and stroke colors take the one
  // of the current settings.
  SetColor(wand, &Current(wand)->undercolor, "text-undercolor", color, false);
}

void DrawSetTextUnderColorString(DrawingWand *wand, const char *color)
{
  SetColorString(wand, DrawSetTextUnderColor, color);
}

// Returns a new string that the caller must release, or null when no clip path is set. The font,
// family and encoding getters follow the same rule.
char *DrawGetClipPath(const DrawingWand *wand)
{
  return NewCopy(Current(wand)->clip_path);
}

FillRule DrawGetClipRule(const DrawingWand *wand)
{
  return Current(wand)->fill_rule;
}

ClipPathUnits DrawGetClipUnits(const DrawingWand *wand)
{
  return Current(wand)->clip_units;
}

PixelPacket DrawGetFillColor(const DrawingWand *wand)
{
  return Current(wand)->fill;
}

double DrawGetFillOpacity(const DrawingWand *wand)
{
  // Undoes OpacityByte: byte 0 gives 1.0 and MaxSample gives 0.0. Because of the rounding to a
  // byte, the result can differ slightly from the value that was set.
  return 1.0 - Current(wand)->opacity / static_cast<double>(MaxSample);
}

FillRule DrawGetFillRule(const DrawingWand *wand)
{
  return Current(wand)->fill_rule;
}

char *DrawGetFont(const DrawingWand *wand)
{
  return NewCopy(Current(wand)->font);
}

char *DrawGetFontFamily(const DrawingWand *wand)
{
  return NewCopy(Current(wand)->family);
}

double DrawGetFontSize(const DrawingWand *wand)
{
  return Current(wand)->pointsize;
}

StretchType DrawGetFontStretch(const DrawingWand *wand)
{
  return Current(wand)->stretch;
}

StyleType DrawGetFontStyle(const DrawingWand *wand)
{
  return Current(wand)->style;
}

unsigned long DrawGetFontWeight(const DrawingWand *wand)
{
  return Current(wand)->weight;
}

GravityType DrawGetGravity(const DrawingWand *wand)
{
  return Current(wand)->gravity;
}

PixelPacket DrawGetStrokeColor(const DrawingWand *wand)
{
  return Current(wand)->stroke;
}

unsigned int DrawGetStrokeAntialias(const DrawingWand *wand)
{
  return Current(wand)->stroke_antialias;
}

double *DrawGetStrokeDashArray(const DrawingWand *wand, unsigned long *count)
{
  *count = 0;
  // The count is already 0 at this point, so every null return below leaves it matching.
  const double *pattern = Current(wand)->dash_pattern;
  if (pattern == nullptr)
    return nullptr;
  unsigned long n = 0;
  while (pattern[n] != 0.0)
    n++;
  if (n == 0)
    return nullptr;
  // Copies the lengths without the closing 0.0, so the caller must go by the count and not look
  // for an end mark. The caller releases the array.
  auto *values = static_cast<double *>(AcquireMemory(n * sizeof(double)));
  if (values == nullptr)
    return nullptr;
  std::memcpy(values, pattern, n * sizeof(double));
  *count = n;
  return values;
}

double DrawGetStrokeDashOffset(const DrawingWand *wand)
{
  return Current(wand)->dash_offset;
}

LineCap DrawGetStrokeLineCap(const DrawingWand *wand)
{
  return Current(wand)->linecap;
}

LineJoin DrawGetStrokeLineJoin(const DrawingWand *wand)
{
  return Current(wand)->linejoin;
}

unsigned long DrawGetStrokeMiterLimit(const DrawingWand *wand)
{
  return Current(wand)->miterlimit;
}

double DrawGetStrokeOpacity(const DrawingWand *wand)
{
  return 1.0 - Current(wand)->stroke.opacity / static_cast<double>(MaxSample);
}

double DrawGetStrokeWidth(const DrawingWand *wand)
{
  return Current(wand)->stroke_width;
}

unsigned int DrawGetTextAntialias(const DrawingWand *wand)
{
  return Current(wand)->text_antialias;
}

DecorationType DrawGetTextDecoration(const DrawingWand *wand)
{
  return Current(wand)->decorate;
}

char *DrawGetTextEncoding(const DrawingWand *wand)
{
  return NewCopy(Current(wand)->encoding);
}

PixelPacket DrawGetTextUnderColor(const DrawingWand *wand)
{
  return Current(wand)->undercolor;
}

void DrawPushGraphicContext(DrawingWand *wand)
{
  // The array holds exactly top + 1 records, so each push needs a new one with one more place.
  // Only the pointers move over; the records themselves stay where they are.
  const std::size_t count = static_cast<std::size_t>(wand->top) + 1;
  auto *contexts = static_cast<DrawInfo **>(AcquireMemory((count + 1) * sizeof(DrawInfo *)));
  if (contexts == nullptr)
  {
    OutOfMemory(wand);
    return;
  }
  std::memcpy(contexts, wand->contexts, count * sizeof(DrawInfo *));
  ReleaseMemory(&wand->contexts);
  wand->contexts = contexts;
  // The new context starts as a copy of the one below it, so settings are inherited and later
  // changes do not reach back.
  wand->contexts[count] = CloneDrawInfo(nullptr, contexts[count - 1]);
  // Raised only after the new slot is filled, so Current does not see an empty one.
  wand->top++;
  (void)WandPrintf(wand, "push graphic-context\n");
  // Indents after writing, so the push statement stands at the outer level. The pop outdents
  // before it writes and lines up with it.
  wand->indent++;
}

void DrawPopGraphicContext(DrawingWand *wand)
{
  // The first context must remain, since every setter and getter reads the current one. The extra
  // pop is recorded and no statement is written.
  if (wand->top <= 0)
  {
    Fail(wand, DrawError, "UnbalancedGraphicContextPushPop", nullptr);
    return;
  }
  // Dropping the top record brings back the settings from before the push, including the
  // transform. The array is not shrunk; the next push builds a new one from top.
  DestroyDrawInfo(wand->contexts[wand->top]);
  wand->contexts[wand->top] = nullptr;
  wand->top--;
  Outdent(wand);
  (void)WandPrintf(wand, "pop graphic-context\n");
}

// Unlike a graphic context, this saves no settings: changes made inside stay in force after the
// pop. The clip-path pair works the same way, with a checked id.
void DrawPushDefs(DrawingWand *wand)
{
  (void)WandPrintf(wand, "push defs\n");
  wand->indent++;
}

void DrawPopDefs(DrawingWand *wand)
{
  Outdent(wand);
  (void)WandPrintf(wand, "pop defs\n");
}

void DrawPushClipPath(DrawingWand *wand, const char *id)
{
  if (!CheckIdentifier(wand, id))
    return;
  (void)WandPrintf(wand, "push clip-path %s\n", id);
  wand->indent++;
}

void DrawPopClipPath(DrawingWand *wand)
{
  Outdent(wand);
  (void)WandPrintf(wand, "pop clip-path\n");
}

void DrawPushPattern(DrawingWand *wand, const char *id, double x, double y, double width,
                     double height)
{
  // There is room for one id, one offset and one geometry, so patterns cannot be nested. The id of
  // the open pattern is given as the description.
  if (wand->pattern_id != nullptr)
  {
    Fail(wand, DrawError, "AlreadyPushingPatternDefinition", wand->pattern_id);
    return;
  }
  if (!CheckIdentifier(wand, id))
    return;
  // Offsets and sizes treat halves differently: an offset of 2.5 becomes 2, while a size of 2.5
  // becomes 3 and one of 0.4 becomes 0. The check below is a negated list of conditions, so a NaN
  // is refused as well.
  const double left = std::ceil(x - 0.5);
  const double top = std::ceil(y - 0.5);
  const double columns = std::floor(width + 0.5);
  const double rows = std::floor(height + 0.5);
  // The interpreter refuses a pattern without a pixel or beyond any image.
  if (!(columns >= 1.0 && rows >= 1.0 && columns <= kMaxPatternCoordinate &&
        rows <= kMaxPatternCoordinate && std::fabs(left) <= kMaxPatternCoordinate &&
        std::fabs(top) <= kMaxPatternCoordinate))
  {
    Fail(wand, OptionError, "InvalidPatternGeometry", id);
    return;
  }
  // Turned on for the pattern body and taken back if the push statement cannot be written, so a
  // failed push leaves the wand outside any pattern.
  wand->always_emit = 1;
  if (WandPrintf(wand, "push pattern %s %.4g,%.4g %.4g,%.4g\n", id, x, y, width, height) < 0)
  {
    wand->always_emit = 0;
    return;
  }
  wand->indent++;
  wand->pattern_id = AllocateString(id);
  // The limit of 1e9 checked above lies within 32 bits for both signs, so these casts lose
  // nothing.
  wand->pattern_x = static_cast<std::int32_t>(left);
  wand->pattern_y = static_cast<std::int32_t>(top);
  wand->pattern_width = static_cast<std::uint32_t>(columns);
  wand->pattern_height = static_cast<std::uint32_t>(rows);
  // Marks the end of the push statement, so the stored body starts after it. An offset is used
  // because the text may move while the body is being written.
  wand->pattern_offset = wand->length;
}

void DrawPopPattern(DrawingWand *wand)
{
  if (wand->pattern_id == nullptr)
  {
    Fail(wand, DrawWarning, "NotCurrentlyPushingPatternDefinition", nullptr);
    return;
  }
  char key[MaxTextSize];
  FormatString(key, "[%.1024s]", wand->pattern_id);
  // Taken before the pop statement is written, so the body holds just what was drawn between the
  // two.
  const std::string body(wand->text + wand->pattern_offset, wand->length - wand->pattern_offset);
  if (GetImageAttribute(wand->image, key) != nullptr)
    (void)SetImageAttribute(wand->image, key, nullptr);
  (void)SetImageAttribute(wand->image, key, body.c_str());
  char geometry[MaxTextSize];
  // Width, height and signed offsets: 8 by 6 at 2 and -3 gives "8x6+2-3". It uses the rounded
  // values, while the push statement carried the caller's own.
  FormatString(geometry, "%lux%lu%+ld%+ld", static_cast<unsigned long>(wand->pattern_width),
               static_cast<unsigned long>(wand->pattern_height), static_cast<long>(wand->pattern_x),
               static_cast<long>(wand->pattern_y));
  FormatString(key, "[%.1024s-geometry]", wand->pattern_id);
  if (GetImageAttribute(wand->image, key) != nullptr)
    (void)SetImageAttribute(wand->image, key, nullptr);
  (void)SetImageAttribute(wand->image, key, geometry);
  // A null id is what marks that no pattern is open, so this lets the next DrawPushPattern
  // through. It must come after both attribute keys are built from the id.
  ReleaseMemory(&wand->pattern_id);
  wand->pattern_offset = 0;
  wand->pattern_x = 0;
  wand->pattern_y = 0;
  wand->pattern_width = 0;
  wand->pattern_height = 0;
  wand->always_emit = 0;
  Outdent(wand);
  (void)WandPrintf(wand, "pop pattern\n");
}

void DrawPathStart(DrawingWand *wand)
{
  (void)WandPrintf(wand, "path '");
  // Forgets the last command, so the first one in the new path writes its letter. The quote opened
  // above stays open until DrawPathFinish, so only path commands belong in between.
  wand->path_operation = PathDefaultOperation;
  wand->path_mode = DefaultPathMode;
}

void DrawPathFinish(DrawingWand *wand)
{
  (void)WandPrintf(wand, "'\n");
  wand->path_operation = PathDefaultOperation;
  wand->path_mode = DefaultPathMode;
}

void DrawPathClose(DrawingWand *wand)
{
  (void)WandPrintfWrapped(wand, "%s", wand->path_mode == AbsolutePathMode ? "Z" : "z");
}

namespace
{
// The absolute and relative calls differ only in the mode passed on, so the layout of the numbers
// is written once. The quadratic, smooth and arc helpers below do the same.
void PathCurveTo(DrawingWand *wand, PathMode mode, double x1, double y1, double x2, double y2,
                 double x, double y)
{
  WandPath(wand, PathCurveToOperation, mode, 'C', "%.4g,%.4g %.4g,%.4g %.4g,%.4g", x1, y1, x2, y2,
           x, y);
}

void PathQuadratic(DrawingWand *wand, PathMode mode, double x1, double y1, double x, double y)
{
  WandPath(wand, PathCurveToQuadraticBezierOperation, mode, 'Q', "%.4g,%.4g %.4g,%.4g", x1, y1, x,
           y);
}

void PathSmooth(DrawingWand *wand, PathMode mode, double x2, double y2, double x, double y)
{
  WandPath(wand, PathCurveToSmoothOperation, mode, 'S', "%.4g,%.4g %.4g,%.4g", x2, y2, x, y);
}

void PathArc(DrawingWand *wand, PathMode mode, double rx, double ry, double rotation,
             unsigned int large_arc, unsigned int sweep, double x, double y)
{
  // The two flags are written as the numbers given, so callers should pass 0 or 1. Radii 5,5 with
  // rotation 0, flags 0 and 1 and end point 10,20 give "A5,5 0 0 1 10,20".
  WandPath(wand, PathEllipticArcOperation, mode, 'A', "%.4g,%.4g %.4g %u %u %.4g,%.4g", rx, ry,
           rotation, large_arc, sweep, x, y);
}
} // namespace

void DrawPathCurveToAbsolute(DrawingWand *wand, double x1, double y1, double x2, double y2,
                             double x, double y)
{
  PathCurveTo(wand, AbsolutePathMode, x1, y1, x2, y2, x, y);
}

void DrawPathCurveToRelative(DrawingWand *wand, double x1, double y1, double x2, double y2,
                             double x, double y)
{
  PathCurveTo(wand, RelativePathMode, x1, y1, x2, y2, x, y);
}

void DrawPathCurveToQuadraticBezierAbsolute(DrawingWand *wand, double x1, double y1, double x,
                                            double y)
{
  PathQuadratic(wand, AbsolutePathMode, x1, y1, x, y);
}

void DrawPathCurveToQuadraticBezierRelative(DrawingWand *wand, double x1, double y1, double x,
                                            double y)
{
  PathQuadratic(wand, RelativePathMode, x1, y1, x, y);
}

void DrawPathCurveToQuadraticBezierSmoothAbsolute(DrawingWand *wand, double x, double y)
{
  // Only the end point is written, as the T command takes its control point from the curve before
  // it.
  WandPath(wand, PathCurveToQuadraticBezierSmoothOperation, AbsolutePathMode, 'T', "%.4g,%.4g", x,
           y);
}

void DrawPathCurveToQuadraticBezierSmoothRelative(DrawingWand *wand, double x, double y)
{
  WandPath(wand, PathCurveToQuadraticBezierSmoothOperation, RelativePathMode, 'T', "%.4g,%.4g", x,
           y);
}

void DrawPathCurveToSmoothAbsolute(DrawingWand *wand, double x2, double y2, double x, double y)
{
  PathSmooth(wand, AbsolutePathMode, x2, y2, x, y);
}

void DrawPathCurveToSmoothRelative(DrawingWand *wand, double x2, double y2, double x, double y)
{
  PathSmooth(wand, RelativePathMode, x2, y2, x, y);
}

void DrawPathEllipticArcAbsolute(DrawingWand *wand, double rx, double ry, double rotation,
                                 unsigned int large_arc, unsigned int sweep, double x, double y)
{
  PathArc(wand, AbsolutePathMode, rx, ry, rotation, large_arc, sweep, x, y);
}

void DrawPathEllipticArcRelative(DrawingWand *wand, double rx, double ry, double rotation,
                                 unsigned int large_arc, unsigned int sweep, double x, double y)
{
  PathArc(wand, RelativePathMode, rx, ry, rotation, large_arc, sweep, x, y);
}

// To 1,2 this writes "L1,2" and the relative form "l1,2". The point is passed on as given, and no
// current position is tracked here.
void DrawPathLineToAbsolute(DrawingWand *wand, double x, double y)
{
  WandPath(wand, PathLineToOperation, AbsolutePathMode, 'L', "%.4g,%.4g", x, y);
}

void DrawPathLineToRelative(DrawingWand *wand, double x, double y)
{
  WandPath(wand, PathLineToOperation, RelativePathMode, 'L', "%.4g,%.4g", x, y);
}

// Needs a single number because y does not change; the vertical commands do the same for x.
void DrawPathLineToHorizontalAbsolute(DrawingWand *wand, double x)
{
  WandPath(wand, PathLineToHorizontalOperation, AbsolutePathMode, 'H', "%.4g", x);
}

void DrawPathLineToHorizontalRelative(DrawingWand *wand, double x)
{
  WandPath(wand, PathLineToHorizontalOperation, RelativePathMode, 'H', "%.4g", x);
}

void DrawPathLineToVerticalAbsolute(DrawingWand *wand, double y)
{
  WandPath(wand, PathLineToVerticalOperation, AbsolutePathMode, 'V', "%.4g", y);
}

void DrawPathLineToVerticalRelative(DrawingWand *wand, double y)
{
  WandPath(wand, PathLineToVerticalOperation, RelativePathMode, 'V', "%.4g", y);
}

void DrawPathMoveToAbsolute(DrawingWand *wand, double x, double y)
{
  WandPath(wand, PathMoveToOperation, AbsolutePathMode, 'M', "%.4g,%.4g", x, y);
}

void DrawPathMoveToRelative(DrawingWand *wand, double x, double y)
{
  WandPath(wand, PathMoveToOperation, RelativePathMode, 'M', "%.4g,%.4g", x, y);
}
