// Text on images: annotation by gravity or alignment, measuring, and the
// font renderers behind them.
#ifndef QUARLE_ANNOTATE_H
#define QUARLE_ANNOTATE_H

#include <cstddef>
#include <cstdint>

#include "quarle/draw.h"
#include "quarle/geometry.h"
#include "quarle/image.h"

// Metrics of one line of text in pixels; descent is negative below the
// baseline.
struct TypeMetric
{
  PointInfo pixels_per_em;
  double ascent;
  double descent;
  double width;
  double height;
  double max_advance;
  SegmentInfo bounds;
  double underline_position;
  double underline_thickness;
};

// Draws the settings' text onto the image; false on failure or when the text
// is null or empty. The text is a caller's argument: its %-escapes and
// backslash escapes are expanded and a leading "@" names a file to read.
[[nodiscard]] bool AnnotateImage(Image *image, const DrawInfo *draw_info);
// Measures one line of the settings' text without drawing.
[[nodiscard]] bool GetTypeMetrics(Image *image, const DrawInfo *draw_info, TypeMetric *metrics);
// Renders one line of the settings' text with its baseline origin at offset
// (when render is on) and fills metrics.
[[nodiscard]] bool RenderText(Image *image, const DrawInfo *draw_info, PointInfo *offset,
                              TypeMetric *metrics);

// How AnnotateImageText treats the settings' text before splitting it.
enum class AnnotateTextMode
{
  Expand,          // as AnnotateImage: escapes expanded, "@file" read
  NoFileExpansion, // escapes expanded, a leading "@" is literal (text from data)
  Verbatim         // nothing expanded: lines split at line ends only
};
// AnnotateImage with the treatment of the text chosen by the caller.
[[nodiscard]] bool AnnotateImageText(Image *image, const DrawInfo *draw_info,
                                     AnnotateTextMode mode);

// The most Ghostscript runs one piece of text work may start: each line
// measured or drawn with a PostScript font (one that no installed face
// serves) costs a run of the interpreter, a large fixed cost.
constexpr unsigned long PostScriptTextRunLimit = 128;

// While one lives, RenderTextPostScript counts its Ghostscript runs and, past
// limit, fails with ResourceLimitError "TooManyPostscriptTextLines". Scopes
// nest: the outermost one counts and its limit holds. AnnotateImage opens one
// for its lines; readers that render text open one around their whole work.
class PostScriptTextScope
{
public:
  explicit PostScriptTextScope(unsigned long limit = PostScriptTextRunLimit);
  ~PostScriptTextScope();
  PostScriptTextScope(const PostScriptTextScope &) = delete;
  PostScriptTextScope &operator=(const PostScriptTextScope &) = delete;
};

// The renderers RenderText chooses among. The FreeType renderer takes the
// font file from the settings' font (a leading "@" skipped) and an encoding
// name (null: the face's Unicode map, else its first map).
[[nodiscard]] bool RenderTextFreeType(Image *image, const DrawInfo *draw_info, const char *encoding,
                                      PointInfo *offset, TypeMetric *metrics);
// Writes a PostScript program for the text and reads it back through the
// PostScript reader (Ghostscript).
[[nodiscard]] bool RenderTextPostScript(Image *image, const DrawInfo *draw_info, PointInfo *offset,
                                        TypeMetric *metrics);
// X server fonts are not available: records MissingDelegateError
// "XWindowLibraryIsNotAvailable" and returns false.
[[nodiscard]] bool RenderTextX11(Image *image, const DrawInfo *draw_info, PointInfo *offset,
                                 TypeMetric *metrics);

// Character codes of a text: new arrays (ReleaseMemory) of count codes, null
// for a null or empty text. A text that does not decode as a whole is taken
// byte by byte. Codes keep all 21 bits of a Unicode scalar value.
std::uint32_t *ConvertSJISText(const char *text, std::size_t *count);
std::uint32_t *ConvertUTF8Text(const char *text, std::size_t *count);
std::uint32_t *ConvertByteText(const char *text, std::size_t *count);
// One character from bytes (length bytes available): its code, with the
// bytes it used in *used, or -1 for an invalid or cut sequence.
long DecodeSJISChar(const unsigned char *bytes, std::size_t length, std::size_t *used);
long DecodeUTF8Char(const unsigned char *bytes, std::size_t length, std::size_t *used);

// A new text (ReleaseMemory) with a backslash before each "(", ")" and "\",
// safe inside a PostScript string literal.
char *EscapeParentheses(const char *text);

#endif
