// Scalable Vector Graphics writer: translates the QVG text an image keeps from
// its last drawing into an SVG document, keyword by keyword. Nothing is
// rasterised and nothing is read.
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/draw.h"
#include "quarle/error.h"
#include "quarle/format.h"
#include "quarle/token.h"
#include "quarle/utility.h"

namespace
{
// An XML declaration: "?xml" after its opening "<".
bool IsSVG(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  // The length test runs first, so the comparison of the four bytes after the first one stays
  // inside the data even for a very short header.
  return length >= 5 && LocaleNCompare(text + 1, "?xml", 4) == 0;
}

// Tolerance for the comparisons in WriteTransform: sines and cosines leave residues near 1e-16,
// which must count as zero there.
constexpr double kEpsilon = 1e-12;
constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr double kRadiansToDegrees = 57.29577951308232;
// Points attributes break before this column.
constexpr std::size_t kPointsColumn = 79;

// The length of the well-formed UTF-8 sequence at text[i], 0 when there is none.
std::size_t SequenceLength(const std::string &text, std::size_t i)
{
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  std::size_t length = 0;
  unsigned int code = 0;
  // C0 and C1 could start only overlong forms and F5 upwards only values past U+10FFFF, so these
  // lead bytes are refused here, as are stray continuation bytes 80 to BF.
  if (c >= 0xC2 && c <= 0xDF)
    length = 2, code = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF)
    length = 3, code = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4)
    length = 4, code = c & 0x07;
  else
    return 0;
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + length > text.size())
    return 0;
  for (std::size_t k = 1; k < length; k++)
  {
    if ((byte(i + k) & 0xC0) != 0x80)
      return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
    // 0x20AC, the euro sign.
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates, values past U+10FFFF and the two non-characters
  // U+FFFE and U+FFFF are no XML characters.
  const unsigned int least[] = {0, 0, 0x80, 0x800, 0x10000};
  // The table is indexed by sequence length and holds the smallest value that needs that length.
  // E0 80 80 decodes to 0, below 0x800, and is refused; ED A0 80 decodes to 0xD800 and is refused
  // as a surrogate.
  if (code < least[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF ||
      code == 0xFFFE || code == 0xFFFF)
    return 0;
  return length;
}

// Text made safe for XML character data and attribute values: markup
// characters as references, and bytes that are no XML character (controls,
// broken UTF-8) as U+FFFD.
std::string XmlEscape(const std::string &text)
{
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); i++)
  {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80)
    {
      // A byte that starts no valid sequence is replaced alone and the scan goes on at the next
      // byte, so E2 82 followed by "A" gives two replacement characters and then "A".
      const std::size_t length = SequenceLength(text, i);
      if (length == 0)
        escaped += "\xEF\xBF\xBD";
      else
      {
        escaped.append(text, i, length);
        // The loop adds one more, so the next pass starts just after the sequence.
        i += length - 1;
      }
      continue;
    }
    switch (c)
    {
    case '&':
      escaped += "&amp;";
      break;
    case '<':
      escaped += "&lt;";
      break;
    case '>':
      escaped += "&gt;";
      break;
    case '"':
      escaped += "&quot;";
      break;
    case '\'':
      escaped += "&apos;";
      break;
    default:
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
        escaped += "\xEF\xBF\xBD";
      else
        escaped += static_cast<char>(c);
    }
  }
  return escaped;
}

// Builds one piece of markup as in printf. The result is cut at MaxTextSize - 1 characters, so
// strings of open length, such as path data and drawn text, are escaped and joined to it by
// concatenation instead.
__attribute__((format(printf, 1, 2))) std::string Format(const char *format, ...)
{
  char buffer[MaxTextSize];
  va_list arguments;
  va_start(arguments, format);
  (void)std::vsnprintf(buffer, sizeof(buffer), format, arguments);
  va_end(arguments);
  return buffer;
}

// Style keywords: each takes one value and writes one property.
struct StyleWord
{
  const char *keyword;
  // Null marks clip-path, whose value is a bare id that Run wraps as url(#id).
  const char *property;
};
constexpr StyleWord kStyleWords[] = {{"clip-path", nullptr},
                                     {"clip-rule", "clip-rule"},
                                     {"clip-units", "clipPathUnits"},
                                     {"decorate", "text-decoration"},
                                     {"fill", "fill"},
                                     {"fill-opacity", "fill-opacity"},
                                     {"fill-rule", "fill-rule"},
                                     {"font-family", "font-family"},
                                     {"font-size", "font-size"},
                                     {"font-stretch", "font-stretch"},
                                     {"font-style", "font-style"},
                                     {"font-weight", "font-weight"},
                                     {"opacity", "opacity"},
                                     {"stroke", "stroke"},
                                     {"stroke-antialias", "stroke-antialias"},
                                     {"stroke-dashoffset", "stroke-dashoffset"},
                                     {"stroke-linecap", "stroke-linecap"},
                                     {"stroke-linejoin", "stroke-linejoin"},
                                     {"stroke-miterlimit", "stroke-miterlimit"},
                                     {"stroke-opacity", "stroke-opacity"},
                                     {"stroke-width", "stroke-width"},
                                     {"text-align", "text-align"},
                                     {"text-anchor", "text-anchor"},
                                     {"text-antialias", "text-antialias"}};

// Settings SVG has no property for: their one value is read and dropped.
constexpr const char *kIgnoredWords[] = {"encoding", "font",   "gradient-units",
                                         "gravity",  "offset", "text-undercolor"};

// Walks the text once from q_ and writes markup as it goes. Run picks the keyword and hands
// containers to Push and Pop and shapes to Primitive. A graphic context becomes a g element whose
// start tag stays unfinished: style words are appended to its style attribute and transforms
// gather in pending_. Whatever writes the next element must call CloseStartTag first, since that
// ends the attribute and the tag. The text is not copied, so it must outlive the writer.
class SVGWriter
{
public:
  SVGWriter(Image *image, const char *text) : image_(image), q_(text)
  {
    SetIdentityAffine(&pending_);
  }

  // Writes the elements of the whole text; false after recording why.
  bool Run();

private:
  void Put(const std::string &text) { (void)WriteBlobString(image_, text.c_str()); }
  // Takes the next token and moves q_ past it; Peek looks at the same token without moving.
  std::string Token()
  {
    const char *end = q_;
    std::string token = GetToken(q_, &end);
    q_ = end;
    return token;
  }
  std::string Peek() const
  {
    const char *end = q_;
    return GetToken(q_, &end);
  }
  // True when the next token starts with something strtod can convert, so "12px" counts as a
  // number. This is how lists without a stated length find their end.
  bool NumberNext() const
  {
    const std::string token = Peek();
    char *end = nullptr;
    (void)std::strtod(token.c_str(), &end);
    return !token.empty() && end != token.c_str();
  }
  // Reads one number and swallows a comma after it, so "10,20" and "10 20" read alike. A token
  // that is no number is consumed too and gives 0.
  double Number()
  {
    const double value = std::strtod(Token().c_str(), nullptr);
    if (Peek() == ",")
      (void)Token();
    return value;
  }
  static bool Word(const std::string &token, const char *word)
  {
    return LocaleCompare(token.c_str(), word) == 0;
  }
  void Compose(const AffineMatrix &affine) { pending_ = ComposeAffine(pending_, affine); }
  void WriteTransform();
  // Does nothing unless a g start tag is unfinished, so callers need not know the state and may
  // call it repeatedly.
  void CloseStartTag()
  {
    if (!g_open_)
      return;
    WriteTransform();
    g_open_ = false;
  }
  // Starts a container whose start tag is complete in text. The element name is stacked without
  // brackets, because Close compares it and builds the end tag from it.
  void Open(const std::string &element, const std::string &text)
  {
    CloseStartTag();
    Put(text);
    open_.push_back(element);
  }
  bool Close(const char *element);
  // Records the reason on the image and returns false, so that callers can fail with a single
  // return statement.
  bool Fail(ExceptionType severity, const char *reason, const std::string &description)
  {
    ThrowException(&image_->exception, severity, reason, description.c_str());
    return false;
  }
  bool Comment();
  bool Push();
  bool Pop();
  // Sets known to false only for a keyword outside the shape table. With known true, a false
  // result means the reason has already been recorded.
  bool Primitive(const std::string &keyword, bool *known);
  bool Points(std::size_t *count);
  std::string PointList(std::size_t count, bool closed, std::size_t column);

  Image *image_;
  // Read position in the caller's null-terminated text; not owned.
  const char *q_;
  AffineMatrix pending_;
  // True from the moment Push writes the unfinished g start tag until CloseStartTag completes it.
  bool g_open_ = false;
  // Kind of the gradient pushed last. A pop says just "gradient", so Pop needs this to name the
  // element it closes.
  std::string gradient_kind_ = "linear";
  // Elements opened by pushes, innermost last; the document closes them all.
  std::vector<std::string> open_;
  // Filled afresh by each call of Points and read by Primitive and PointList until the next one.
  std::vector<PointInfo> points_;
};

// Ends the open g start tag with the transform collected since it opened:
// a translation, a rotation, a scale or the whole matrix.
void SVGWriter::WriteTransform()
{
  const AffineMatrix &a = pending_;
  // Every ending written below starts with a quote, which closes the style attribute that Push
  // left open. The order sx, rx, ry, sy, tx, ty is that of SVG's matrix(a b c d e f).
  const std::string matrix =
      Format("\" transform=\"matrix(%g %g %g %g %g %g)\">\n", a.sx, a.rx, a.ry, a.sy, a.tx, a.ty);
  // The branches go from translation to rotation to scale, and a mixture falls back to the full
  // matrix. A move by 10,5 with nothing else gives translate(10,5); the same move with a scale
  // needs the matrix.
  if (std::fabs(a.tx) >= kEpsilon || std::fabs(a.ty) >= kEpsilon)
  {
    if (std::fabs(a.sx - 1.0) < kEpsilon && std::fabs(a.rx) < kEpsilon &&
        std::fabs(a.ry) < kEpsilon && std::fabs(a.sy - 1.0) < kEpsilon)
      Put(Format("\" transform=\"translate(%g,%g)\">\n", a.tx, a.ty));
    else
      Put(matrix);
  }
  else if (std::fabs(a.rx) >= kEpsilon || std::fabs(a.ry) >= kEpsilon)
  {
    // A pure rotation has equal diagonal terms, opposite off-diagonal terms and unit length. For
    // 90 degrees rx is 1 and ry is -1, and atan2(1, 0) gives rotate(90). A half-turn does not come
    // here, as its sine is about 1e-16: it is written as scale(-1,-1), which is the same
    // transform.
    if (std::fabs(a.sx - a.sy) < kEpsilon && std::fabs(a.rx + a.ry) < kEpsilon &&
        std::fabs(a.sx * a.sx + a.rx * a.rx - 1.0) < 2.0 * kEpsilon)
      Put(Format("\" transform=\"rotate(%g)\">\n", std::atan2(a.rx, a.sx) * kRadiansToDegrees));
    else
      Put(matrix);
  }
  else if (std::fabs(a.sx - 1.0) >= kEpsilon || std::fabs(a.sy - 1.0) >= kEpsilon)
    Put(Format("\" transform=\"scale(%g,%g)\">\n", a.sx, a.sy));
  else
    Put("\">\n");
  // Each g carries the transforms stated inside it; SVG composes nested ones.
  SetIdentityAffine(&pending_);
}

bool SVGWriter::Close(const char *element)
{
  // Pushes and pops must nest, so the element has to be the innermost open one. The test comes
  // before any output, and a mismatch leaves the stack as it was for Run to close.
  if (open_.empty() || open_.back() != element)
  {
    if (std::strcmp(element, "g") == 0)
      return Fail(DrawError, "UnbalancedGraphicContextPushPop", "graphic-context");
    return Fail(CoderError, "UnbalancedPushPop", element);
  }
  // A group popped straight after its push still has an unfinished start tag, which must end
  // before the end tag is written.
  CloseStartTag();
  open_.pop_back();
  Put(Format("</%s>\n", element));
  return true;
}

// A comment runs from its "#" to the end of the line.
bool SVGWriter::Comment()
{
  // The desc element is a child and cannot stand inside an unfinished start tag.
  CloseStartTag();
  const char *end = std::strchr(q_, '\n');
  const std::string text = end != nullptr ? std::string(q_ + 1, end) : std::string(q_ + 1);
  // q_ stops on the newline, which Run skips as white space, or on the final null, which ends Run.
  q_ = end != nullptr ? end : q_ + std::strlen(q_);
  Put("<desc>" + XmlEscape(text) + "</desc>\n");
  return true;
}

bool SVGWriter::Push()
{
  const std::string what = Token();
  if (Word(what, "clip-path"))
  {
    const std::string id = Token();
    Open("clipPath", "<clipPath id=\"" + XmlEscape(id) + "\">\n");
  }
  else if (Word(what, "defs"))
    Open("defs", "<defs>\n");
  else if (Word(what, "gradient"))
  {
    const std::string id = Token();
    // The interpreter draws every kind but radial as linear.
    gradient_kind_ = Word(Token(), "radial") ? "radial" : "linear";
    // Each Number call moves q_, so the order of the reads is the order of the text. Separate
    // declarators fix that order, while calls placed in one argument list would not.
    const double x1 = Number(), y1 = Number(), x2 = Number(), y2 = Number();
    std::string text;
    if (gradient_kind_ == "radial")
    {
      // A radial gradient has a fifth number. "50 50 40 40 60" gives the centre 50,50, the focus
      // 40,40 and the radius 60.
      const double r = Number();
      text = Format("<radialGradient id=\"%s\" cx=\"%g\" cy=\"%g\" r=\"%g\" fx=\"%g\" fy=\"%g\">\n",
                    XmlEscape(id).c_str(), x1, y1, r, x2, y2);
    }
    else
      text = Format("<linearGradient id=\"%s\" x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\">\n",
                    XmlEscape(id).c_str(), x1, y1, x2, y2);
    Open(gradient_kind_ + "Gradient", text);
  }
  else if (Word(what, "graphic-context"))
  {
    // Open is not used here because the start tag must stay unfinished for the style words to
    // come. Any enclosing g is completed first, so the new one becomes its child.
    CloseStartTag();
    Put("<g style=\"");
    open_.push_back("g");
    g_open_ = true;
  }
  else if (Word(what, "pattern"))
  {
    const std::string id = Token();
    const double x = Number(), y = Number(), width = Number(), height = Number();
    Open("pattern", Format("<pattern id=\"%s\" x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\">\n",
                           XmlEscape(id).c_str(), x, y, width, height));
  }
  return true;
}

bool SVGWriter::Pop()
{
  const std::string what = Token();
  if (Word(what, "clip-path"))
    return Close("clipPath");
  if (Word(what, "defs"))
    return Close("defs");
  // Rebuilds the name Push stacked, linearGradient or radialGradient.
  if (Word(what, "gradient"))
    return Close((gradient_kind_ + "Gradient").c_str());
  if (Word(what, "pattern"))
    return Close("pattern");
  if (Word(what, "graphic-context"))
    return Close("g");
  return true;
}

// Reads points while numbers follow; false when memory runs out.
bool SVGWriter::Points(std::size_t *count)
{
  points_.clear();
  while (NumberNext())
  {
    PointInfo point;
    point.x = Number();
    point.y = Number();
    // Running out of memory for a long point list becomes a recorded error, and Primitive then
    // stops the translation.
    try
    {
      points_.push_back(point);
    }
    catch (const std::bad_alloc &)
    {
      return Fail(ResourceLimitError, "MemoryAllocationFailed", "UnableToDrawImage");
    }
  }
  *count = points_.size();
  return true;
}

// The points attribute text, broken onto lines indented by four blanks
// before a line would pass the column limit.
std::string SVGWriter::PointList(std::size_t count, bool closed, std::size_t column)
{
  std::string text;
  // A closed list takes one extra turn, in which the index wraps to 0 and repeats the first point:
  // three points are written as four. Closing needs at least one point, which the polygon minimum
  // of 3 ensures.
  for (std::size_t i = 0; i < count + (closed ? 1 : 0); i++)
  {
    const PointInfo &p = points_[i < count ? i : 0];
    const std::string point = Format("%g,%g ", p.x, p.y);
    // The width is tested before the point is added. At column 75 the six characters of "10,20 "
    // would reach 81, so the point moves to a new line.
    if (column + point.size() > kPointsColumn)
    {
      text += "\n    ";
      column = 5;
    }
    column += point.size();
    text += point;
  }
  return text;
}

bool SVGWriter::Primitive(const std::string &keyword, bool *known)
{
  struct Shape
  {
    const char *keyword;
    // Bounds on the number of points, checked before any shape is written. SIZE_MAX means no upper
    // limit; path has 0 for both because its data follows as one token and not as points.
    std::size_t minimum;
    std::size_t maximum;
  };
  static constexpr Shape kShapes[] = {{"point", 1, 1},
                                      {"color", 1, 1},
                                      {"matte", 1, 1},
                                      {"line", 2, 2},
                                      {"rectangle", 2, 2},
                                      {"roundRectangle", 3, 3},
                                      {"arc", 3, 3},
                                      {"ellipse", 3, 3},
                                      {"circle", 2, 2},
                                      {"polyline", 2, SIZE_MAX},
                                      {"polygon", 3, SIZE_MAX},
                                      {"bezier", 3, SIZE_MAX},
                                      {"text", 1, 1},
                                      {"tspan", 1, 1},
                                      {"image", 2, 2},
                                      {"path", 0, 0}};
  const Shape *shape = nullptr;
  for (const Shape &entry : kShapes)
    if (Word(keyword, entry.keyword))
      shape = &entry;
  *known = shape != nullptr;
  if (shape == nullptr)
    return false;
  // The compose word stands before the coordinates and must be taken first, or Points would find
  // no number and the image would be refused.
  if (Word(keyword, "image"))
    (void)Token(); // the compose word: SVG images are drawn over
  std::size_t count = 0;
  if (!Points(&count))
    return false;
  // This check is what makes the fixed indices p[0] to p[2] below valid. It also precedes the
  // output, so a primitive with the wrong number of points writes nothing.
  if (count < shape->minimum || count > shape->maximum)
    return Fail(CoderError, "NonconformingDrawingPrimitiveDefinition", keyword);
  // The shape is a child of the open group, whose start tag has to be complete by now.
  CloseStartTag();
  const std::vector<PointInfo> &p = points_;
  // The word after the point is consumed without output, so that Run does not take it for a
  // keyword. The shapes below differ in what their second pair means: for line, rectangle and
  // circle it is another point, for ellipse the radii, for image the width and height. So a
  // rectangle 10,20 30,50 becomes width 20 and height 30, and a circle 0,0 3,4 gets the radius 5.
  if (Word(keyword, "color") || Word(keyword, "matte"))
    (void)Token();
  else if (Word(keyword, "line"))
    Put(Format("  <line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\"/>\n", p[0].x, p[0].y, p[1].x,
               p[1].y));
  else if (Word(keyword, "rectangle"))
    Put(Format("  <rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\"/>\n", p[0].x, p[0].y,
               p[1].x - p[0].x, p[1].y - p[0].y));
  else if (Word(keyword, "roundRectangle"))
    Put(Format("  <rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" rx=\"%g\" ry=\"%g\"/>\n",
               p[0].x, p[0].y, p[1].x - p[0].x, p[1].y - p[0].y, p[2].x, p[2].y));
  else if (Word(keyword, "ellipse"))
    Put(Format("  <ellipse cx=\"%g\" cy=\"%g\" rx=\"%g\" ry=\"%g\"/>\n", p[0].x, p[0].y, p[1].x,
               p[1].y));
  else if (Word(keyword, "circle"))
    Put(Format("  <circle cx=\"%g\" cy=\"%g\" r=\"%g\"/>\n", p[0].x, p[0].y,
               std::hypot(p[1].x - p[0].x, p[1].y - p[0].y)));
  else if (Word(keyword, "polyline"))
    Put("  <polyline points=\"" + PointList(count, false, 20) + "\"/>\n");
  else if (Word(keyword, "polygon"))
    Put("  <polygon points=\"" + PointList(count, true, 19) + "\"/>\n");
  else if (Word(keyword, "text") || Word(keyword, "tspan"))
    Put(Format("  <text x=\"%g\" y=\"%g\">", p[0].x, p[0].y) + XmlEscape(Token()) + "</text>\n");
  else if (Word(keyword, "image"))
    Put(Format("  <image x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" xlink:href=\"", p[0].x,
               p[0].y, p[1].x, p[1].y) +
        XmlEscape(Token()) + "\"/>\n");
  else if (Word(keyword, "path"))
    Put("  <path d=\"" + XmlEscape(Token()) + "\"/>\n");
  return true;
}

bool SVGWriter::Run()
{
  bool status = true;
  // Ends at the end of the text, at an empty token or at the first failure. All three ways lead to
  // the closing code after the loop.
  while (status)
  {
    while (*q_ != '\0' && std::isspace(static_cast<unsigned char>(*q_)))
      q_++;
    if (*q_ == '\0')
      break;
    // Comments are caught on the raw character, before Token could split their text into words.
    if (*q_ == '#')
    {
      (void)Comment();
      continue;
    }
    const std::string keyword = Token();
    if (keyword.empty())
      break;
    if (keyword == ";")
      continue;
    bool handled = false;
    for (const StyleWord &style : kStyleWords)
    {
      if (!Word(keyword, style.keyword))
        continue;
      handled = true;
      // Skipping the blanks puts q_ on the first character of the value, where the url( test
      // looks.
      while (*q_ != '\0' && std::isspace(static_cast<unsigned char>(*q_)))
        q_++;
      // The raw text has to be examined before Token moves past it; the flag then decides whether
      // the value is written back as a url(#...) reference.
      const bool url = LocaleNCompare(q_, "url(", 4) == 0;
      const std::string value = XmlEscape(Token());
      if (style.property == nullptr)
        Put("clip-path:url(#" + value + ");");
      else if (url)
        Put(std::string(style.property) + ":url(#" + value + ");");
      else
        Put(std::string(style.property) + ":" + value + ";");
    }
    if (handled)
      continue;
    for (const char *word : kIgnoredWords)
      if (Word(keyword, word))
        handled = true;
    if (handled)
    {
      (void)Token();
      continue;
    }
    if (Word(keyword, "stroke-dasharray"))
    {
      std::string text = "stroke-dasharray:";
      // A dash list has no stated length, so numbers are taken while they last and their commas
      // dropped: 5,3 becomes "stroke-dasharray:5 3 ;". Anything else is copied as a single word.
      if (NumberNext())
        while (NumberNext())
        {
          text += XmlEscape(Token()) + " ";
          if (Peek() == ",")
            (void)Token();
        }
      else
        text += XmlEscape(Token());
      Put(text + ";");
      continue;
    }
    if (Word(keyword, "affine"))
    {
      // The six numbers arrive in the order in which WriteTransform writes a matrix. Several
      // transforms in one group are composed into pending_ and come out as one attribute.
      AffineMatrix a;
      a.sx = Number();
      a.rx = Number();
      a.ry = Number();
      a.sy = Number();
      a.tx = Number();
      a.ty = Number();
      Compose(a);
      continue;
    }
    if (Word(keyword, "translate") || Word(keyword, "scale"))
    {
      const double x = Number();
      const double y = Number();
      // The braces list sx, rx, ry, sy, tx, ty: scale fills the diagonal, translate the last two
      // places over an identity.
      Compose(Word(keyword, "scale") ? AffineMatrix{x, 0.0, 0.0, y, 0.0, 0.0}
                                     : AffineMatrix{1.0, 0.0, 0.0, 1.0, x, y});
      continue;
    }
    if (Word(keyword, "rotate"))
    {
      // Whole turns are removed first and the sign is kept: 450 becomes 90 and -450 becomes -90.
      const double angle = std::fmod(Number(), 360.0) * kDegreesToRadians;
      Compose(AffineMatrix{std::cos(angle), std::sin(angle), -std::sin(angle), std::cos(angle), 0.0,
                           0.0});
      continue;
    }
    if (Word(keyword, "skewX") || Word(keyword, "skewY"))
    {
      const double skew = std::tan(std::fmod(Number(), 360.0) * kDegreesToRadians);
      // The tangent goes into ry for skewX and into rx for skewY. At 45 degrees it is 1, so skewX
      // comes out as matrix(1 0 1 1 0 0).
      Compose(Word(keyword, "skewX") ? AffineMatrix{1.0, 0.0, skew, 1.0, 0.0, 0.0}
                                     : AffineMatrix{1.0, skew, 0.0, 1.0, 0.0, 0.0});
      continue;
    }
    if (Word(keyword, "angle"))
    {
      (void)Number();
      continue;
    }
    if (Word(keyword, "viewbox"))
    {
      // The four numbers have no place in the output, but must be consumed so that the next token
      // read is a keyword.
      for (int i = 0; i < 4; i++)
        (void)Number();
      continue;
    }
    if (Word(keyword, "stop-color"))
    {
      // The text gives the colour before the offset, while the element is written with the offset
      // first; both tokens are taken before any output.
      const std::string colour = XmlEscape(Token());
      const std::string offset = XmlEscape(Token());
      CloseStartTag();
      Put("  <stop offset=\"" + offset + "\" stop-color=\"" + colour + "\" />\n");
      continue;
    }
    if (Word(keyword, "push"))
    {
      status = Push();
      continue;
    }
    if (Word(keyword, "pop"))
    {
      status = Pop();
      continue;
    }
    bool known = false;
    status = Primitive(keyword, &known);
    // Only an unknown keyword still lacks a recorded reason here, so Primitive's own error is not
    // followed by a second one.
    if (!status && !known)
      Fail(CoderError, "UnrecognizedKeyword", keyword);
  }
  // The elements still open are closed, so even a document that ends early is
  // well formed.
  CloseStartTag();
  // End tags go out innermost first, also after a failure. The status is left alone, so closing
  // the elements does not hide an error.
  while (!open_.empty())
  {
    Put("</" + open_.back() + ">\n");
    open_.pop_back();
  }
  return status;
}

bool WriteSVGImage(const ImageInfo *image_info, Image *image)
{
  // Looked up before the blob is opened, so an image without drawing text is refused before any
  // output starts.
  const ImageAttribute *attribute = GetImageAttribute(image, "[QVG]");
  if (attribute == nullptr || attribute->value == nullptr)
    return FailWriter(image, CoderError, "NoImageVectorGraphics");
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  (void)WriteBlobString(image, "<?xml version=\"1.0\" standalone=\"no\"?>\n");
  (void)WriteBlobString(image, "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 20010904//EN\"\n");
  (void)WriteBlobString(image, "  \"http://www.w3.org/TR/2001/REC-SVG-20010904/DTD/svg10.dtd\">\n");
  // The namespaces let SVG readers and XML tools take the elements and the
  // image references as SVG.
  char start[MaxTextSize];
  FormatString(start,
               "<svg width=\"%lu\" height=\"%lu\" xmlns=\"http://www.w3.org/2000/svg\" "
               "xmlns:xlink=\"http://www.w3.org/1999/xlink\">\n",
               image->columns, image->rows);
  (void)WriteBlobString(image, start);
  // A failed translation does not return early: the svg end tag is still written and the blob
  // closed, and the caller gets false afterwards.
  bool status;
  {
    SVGWriter writer(image, attribute->value);
    status = writer.Run();
  }
  (void)WriteBlobString(image, "</svg>\n");
  CloseBlob(image);
  return status;
}

const FormatRow format_rows[] = {
    {.tag = "SVG",
     .description = "Scalable Vector Gaphics",
     .encoder = WriteSVGImage,
     .magic = IsSVG},
};
} // namespace

void RegisterSVGImage()
{
  RegisterFormatRows("SVG", format_rows);
}

void UnregisterSVGImage()
{
  // Takes the same table that was registered.
  UnregisterFormatRows(format_rows);
  UnregisterQuarleInfo("XML");
}
