// The QVG interpreter: reads the drawing text statement by statement, keeps
// the stack of graphic contexts, stores clip-path, pattern and gradient
// definitions, traces each primitive and hands it to DrawPrimitive; and the
// clip mask made from an image's own clipping path.
#include "quarle/render.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "quarle/attribute.h"
#include "quarle/resource.h"
#include "quarle/color.h"
#include "quarle/convert_blob.h"
#include "quarle/enhance.h"
#include "quarle/image_utility.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"
#include "quarle/read_write.h"
#include "quarle/token.h"
#include "quarle/trace.h"
#include "quarle/utility.h"

namespace
{
// A macro rather than a function, so that __LINE__ is the line of the statement that logs.
#define LogRender(...) LogEvent(RenderEvent, "quarle/render", "unknown", __LINE__, __VA_ARGS__)

// Pi divided by 180, by which the rotate and skew rows multiply their degrees.
constexpr double kDegreesToRadians = 0.017453292519943295;
// The point buffer's first size; it grows as drawings need.
constexpr std::size_t kInitialPoints = 2047;
// Pattern offsets and sizes beyond this are no drawing any image can show.
constexpr double kMaxPatternCoordinate = 1e9;

// The keyword table of the primitives with their required point counts
// (-1: at least minimum).
struct PrimitiveWord
{
  const char *word;
  PrimitiveType type;
};
// Run compares a keyword with these words after Setting has found no row for it, so a word that is
// also a setting's name would not be reached here.
constexpr PrimitiveWord kPrimitiveWords[] = {{"point", PointPrimitive},
                                             {"line", LinePrimitive},
                                             {"rectangle", RectanglePrimitive},
                                             {"roundRectangle", RoundRectanglePrimitive},
                                             {"arc", ArcPrimitive},
                                             {"ellipse", EllipsePrimitive},
                                             {"circle", CirclePrimitive},
                                             {"polyline", PolylinePrimitive},
                                             {"polygon", PolygonPrimitive},
                                             {"bezier", BezierPrimitive},
                                             {"color", ColorPrimitive},
                                             {"matte", MattePrimitive},
                                             {"text", TextPrimitive},
                                             {"image", ImagePrimitive},
                                             {"path", PathPrimitive}};

// The position plus one is cast to CompositeOperator, so "Over" gives 1 and "Clear" 18. The order
// must follow that enumeration, and BuildPrimitive's loop bound of 18 must follow the length.
constexpr const char *kComposeWords[] = {
    "Over",  "In",      "Out",       "Atop",       "Xor",         "Plus",
    "Minus", "Add",     "Subtract",  "Difference", "Multiply",    "Bumpmap",
    "Copy",  "CopyRed", "CopyGreen", "CopyBlue",   "CopyOpacity", "Clear"};

// The position plus one is cast to GravityType: "NorthWest" gives 1, "SouthEast" 9. The gravity
// row loops over exactly nine words.
constexpr const char *kGravityWords[] = {
    "NorthWest", "North", "NorthEast", "West", "Center", "East", "SouthWest", "South", "SouthEast"};

// Here the position itself is cast to StretchType, without the added one: "normal" gives 0 and
// "all" 9. The font-stretch row loops over exactly ten words.
constexpr const char *kStretchWords[] = {
    "normal",        "ultra-condensed", "extra-condensed", "condensed",      "semi-condensed",
    "semi-expanded", "expanded",        "extra-expanded",  "ultra-expanded", "all"};

// True when the text (after white space) begins with a base-10 integer.
bool IsPoint(const char *text)
{
  // What strtol accepts: white space, a sign, then a digit.
  while (std::isspace(static_cast<unsigned char>(*text)) != 0)
    text++;
  // One sign at most is passed over, and a digit must follow: "-12.5" is a point, while "none",
  // "--1" and ".5" are not.
  if (*text == '+' || *text == '-')
    text++;
  return std::isdigit(static_cast<unsigned char>(*text)) != 0;
}

Quantum ClampOpacity(double value)
{
  // Written as a negation so that a NaN, for which the comparison is false, gives 0 and does not
  // reach the cast. The cast cuts off the fraction, so a caller that wants rounding adds 0.5
  // first, as the opacity row does.
  if (!(value > 0.0))
    return 0;
  if (value >= MaxSample)
    return MaxSample;
  return static_cast<Quantum>(value);
}

// Exact comparison is enough: Run starts each statement's affine with SetIdentityAffine, and
// statements that set no transform leave it untouched.
bool IsIdentity(const AffineMatrix &a)
{
  return a.sx == 1.0 && a.rx == 0.0 && a.ry == 0.0 && a.sy == 1.0 && a.tx == 0.0 && a.ty == 0.0;
}

// True when a clip path or pattern failed for naming itself, or the drawing
// has done all the work it may: the drawing that asked for it fails too.
bool EndsDrawing(const Image *image)
{
  // Clip paths and patterns may fail for other reasons, and callers then carry on with the
  // drawing; the reasons tested here would come up again at every level of nesting.
  if (detail::DrawingStopped())
    return true;
  const char *reason = image->exception.reason;
  return image->exception.severity == DrawError && reason != nullptr &&
         (std::strcmp(reason, "ClipPathNestedTooDeeply") == 0 ||
          std::strcmp(reason, "PatternNestedTooDeeply") == 0);
}

// Replaces a definition stored on the image.
void StoreDefinition(Image *image, const char *key, const std::string &value)
{
  // The old value is removed first, so that a redefinition does not depend on how
  // SetImageAttribute treats a key that already has a value.
  if (GetImageAttribute(image, key) != nullptr)
    SetImageAttribute(image, key, nullptr);
  SetImageAttribute(image, key, value.c_str());
}

// True when the next token of text is a bare comma (*end then moves past it);
// a quoted "," is a value, such as the text of a text statement, and stays.
bool IsSeparatorComma(const char *text, const char **end)
{
  // Only a token that starts at a comma can be one: anything else answers
  // false without reading the token (a number there would be read twice).
  const char *first = text;
  while (*first != '\0' && std::isspace(static_cast<unsigned char>(*first)) != 0)
    first++;
  if (*first != ',')
    return false;
  const char *after = text;
  if (GetToken(text, &after) != "," || after[-1] != ',')
    return false;
  *end = after;
  return true;
}

// The font names the drawings interpreted on this thread gave, and how many
// interpreters are running.
struct DrawingFontNames
{
  unsigned long depth = 0;
  std::vector<std::string> names;
};
// Each thread has its own record, so no lock is needed, and IsFontNamedByDrawing answers for
// drawings on the calling thread alone.
thread_local DrawingFontNames drawing_font_names;

// Interprets one text for one image. Run reads a keyword and passes it to PushPop, Setting or
// BuildPrimitive, which take their arguments by moving q_ forward; a handler that leaves an
// argument unread makes Run take it for the next keyword. The object points into the text without
// copying it, so the text must outlive it.
class Interpreter
{
public:
  Interpreter(Image *image, const DrawInfo *draw_info, const char *text, bool from_data)
      : image_(image), draw_info_(draw_info), text_(text), q_(text), from_data_(from_data)
  {
    // Drawing a stored clip path or pattern can start another interpreter on this thread, so the
    // depth tells the destructor when the outermost one ends.
    drawing_font_names.depth++;
  }
  ~Interpreter()
  {
    // Frees whatever contexts are left, from the top down, so neither a missing pop nor an early
    // return from Run leaks one.
    for (std::size_t i = contexts_.size(); i-- > 0;)
      DestroyDrawInfo(contexts_[i]);
    if (--drawing_font_names.depth == 0)
      drawing_font_names.names.clear();
  }
  Interpreter(const Interpreter &) = delete;
  Interpreter &operator=(const Interpreter &) = delete;

  bool Run();
  // Keeps a font name a drawing taken from data gave until the outermost
  // drawing ends; false when there is no memory for it.
  bool NoteFontName(const std::string &name) const
  {
    // Names in the caller's own drawing are not recorded; that is no failure.
    if (!from_data_)
      return true;
    auto &names = drawing_font_names.names;
    // push_back and the string copy may throw; the exception becomes a false result, with which
    // the font row ends the drawing.
    try
    {
      if (std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
    }
    catch (const std::bad_alloc &)
    {
      return false;
    }
    return true;
  }

private:
  // Needs at least one context: Run pushes the first before reading statements, and PushPop
  // refuses to pop the last.
  DrawInfo *Top() { return contexts_.back(); }
  // Reads the next token and moves past it. Run and Definition take an empty token for the end of
  // the text.
  std::string Token()
  {
    const char *end = q_;
    std::string token = GetToken(q_, &end);
    q_ = end;
    return token;
  }
  // The look-ahead works on a copy of the position, so the same token is read again by the next
  // Token call.
  std::string Peek() const
  {
    const char *end = q_;
    return GetToken(q_, &end);
  }
  void SkipComma()
  {
    const char *end = q_;
    if (IsSeparatorComma(q_, &end))
      q_ = end;
  }
  // The next token's value (0 when it is not a number), and the comma after
  // it skipped.
  double Number()
  {
    const char *end = q_;
    bool numeric = false;
    double value = 0.0;
    const std::string token = detail::GetNumberToken(q_, &end, &numeric, &value);
    q_ = end;
    SkipComma();
    // A token that GetNumberToken does not call numeric goes through strtod, which takes a numeric
    // beginning and gives 0 when there is none. The token is consumed either way.
    return numeric ? value : std::strtod(token.c_str(), nullptr);
  }
  PointInfo Pair()
  {
    // Two separate statements fix the order: x must be read before y, since both calls move q_.
    PointInfo point;
    point.x = Number();
    point.y = Number();
    return point;
  }
  bool Word(const std::string &token, const char *word) const
  {
    return LocaleCompare(token.c_str(), word) == 0;
  }
  // The opacity factor of a number token: 0.01 for a percentage.
  static double Factor(const std::string &token)
  {
    // "50%" and "0.5" come out alike, because callers multiply this by strtod's value: 50 * 0.01
    // and 0.5 * 1.0.
    return token.find('%') != std::string::npos ? 0.01 : 1.0;
  }
  // What a setting's row works on: the keyword, the affine in force before the
  // statement, the statement's own affine and the top graphic context.
  struct SettingStatement
  {
    const std::string &keyword;
    // A copy that Run took before the statement. Rows fill in affine and leave the composing to
    // Run, which puts the result into the top context.
    AffineMatrix *current;
    AffineMatrix *affine;
    DrawInfo *context;
  };
  // True with the position of token among words (compared without regard to case).
  bool Choose(const std::string &token, std::initializer_list<const char *> words,
              int *index) const;
  bool Setting(const std::string &keyword, AffineMatrix *current, AffineMatrix *affine,
               bool *handled);
  static bool SetFillRule(Interpreter &in, const SettingStatement &s);
  static bool SetPaintOpacity(Interpreter &in, const SettingStatement &s);
  static bool SkipArgument(Interpreter &in, const SettingStatement &s);
  bool DashPattern(DrawInfo *context);
  bool PushPop(const std::string &keyword);
  bool Definition(const char *kind, const std::string &name, const std::string &geometry);
  bool Paint(const std::string &name, PixelPacket *colour, Image **pattern);
  bool BuildPrimitive(PrimitiveType type);
  void OutOfMemory()
  {
    ThrowException(&image_->exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToDrawOnImage");
    // The reason is already recorded; the flag keeps Run from adding the one for a nonconforming
    // statement.
    out_of_memory_ = true;
  }

  Image *image_;
  // The caller's settings, which stay unchanged: Run clones them as the bottom context. Later they
  // serve clip-units for its bounds and Paint for drawing patterns.
  const DrawInfo *draw_info_;
  const char *text_;
  // The reading position, shared by the methods that consume tokens; its distance from text_ is
  // the progress that Run reports.
  const char *q_;
  // The text came from data (a file), not from the caller.
  bool from_data_;
  // The stack of graphic contexts, owned here; the last is the one in force.
  std::vector<DrawInfo *> contexts_;
  // One buffer reused by every primitive. Entry 0 carries the number of coordinates, and an entry
  // of type UndefinedPrimitive marks the end.
  PrimitiveList primitives_;
  // The colour of the last stop-color statement, from which the next one starts its gradient;
  // black before the first.
  PixelPacket start_colour_{};
  bool out_of_memory_ = false;
};

bool Interpreter::Paint(const std::string &name, PixelPacket *colour, Image **pattern)
{
  char key[MaxTextSize];
  // The key is cut to the same length as in Definition, so a long name still finds what was stored
  // under it. A stored definition wins over a colour of the same name.
  FormatString(key, "[%.1024s]", name.c_str());
  if (GetImageAttribute(image_, key) != nullptr)
  {
    // A pattern that fails for another reason leaves the drawing running; so does an unknown
    // colour below, whose error is merely recorded.
    if (!DrawPatternPath(image_, draw_info_, name.c_str(), pattern) && EndsDrawing(image_))
      return false;
  }
  else
    (void)QueryColorDatabase(name.c_str(), colour, &image_->exception);
  // A fully transparent colour, such as "none", stays undrawn; other colours take the context's
  // opacity in place of their own.
  if (colour->opacity != FullyTransparent)
    colour->opacity = Top()->opacity;
  return true;
}

// Stores the body of a definition, from here to its matching "pop kind".
bool Interpreter::Definition(const char *kind, const std::string &name, const std::string &geometry)
{
  // The body is kept as raw text and not interpreted here. Tokens are read just to find the end,
  // so a "pop" inside a quoted text is not mistaken for it, and a "pop graphic-context" within the
  // body is passed over because the kind differs.
  const char *body = q_;
  const char *end = nullptr;
  for (;;)
  {
    const std::string token = Token();
    if (token.empty())
      break;
    if (Word(token, "pop") && Word(Peek(), kind))
    {
      // q_ stands right behind "pop", so stepping back 4 drops the word and the one character
      // before it. For the body " fill red pop pattern" q_ is at 13, and the first 9 characters, "
      // fill red", are kept. When "pop" follows at once, the result would lie before body, so an
      // empty text is stored.
      end = q_ - 4 >= body ? q_ - 4 : body;
      (void)Token();
      break;
    }
  }
  // Without a matching pop the definition runs to the end of the text, and Run then finds nothing
  // more to read.
  const std::string value = end != nullptr ? std::string(body, end) : std::string(body);
  char key[MaxTextSize];
  FormatString(key, "[%.1024s]", name.c_str());
  StoreDefinition(image_, key, value);
  if (!geometry.empty())
  {
    FormatString(key, "[%.1024s-geometry]", name.c_str());
    StoreDefinition(image_, key, geometry);
  }
  return true;
}

bool Interpreter::PushPop(const std::string &keyword)
{
  const std::string what = Token();
  if (Word(keyword, "pop"))
  {
    if (Word(what, "graphic-context"))
    {
      // The bottom context has to stay for Top. The surplus pop is recorded as an error, but the
      // drawing goes on.
      if (contexts_.size() == 1)
      {
        ThrowException(&image_->exception, DrawError, "UnbalancedGraphicContextPushPop",
                       "graphic-context");
        return true;
      }
      DrawInfo *top = Top();
      DrawInfo *parent = contexts_[contexts_.size() - 2];
      // The mask is removed when this context had a clip path other than its parent's; an
      // inherited one stays in force for the parent.
      if (top->clip_path != nullptr && LocaleCompare(top->clip_path, parent->clip_path) != 0)
        // Removing a clip mask only frees it: it cannot fail.
        (void)SetImageClipMask(image_, nullptr);
      DestroyDrawInfo(top);
      contexts_.pop_back();
      return true;
    }
    // Definition consumes the pop that ends its body, so the ones arriving here close "defs" or
    // stand alone; they are accepted without effect. Another word ends the drawing.
    return Word(what, "defs") || Word(what, "clip-path") || Word(what, "pattern") ||
           Word(what, "gradient");
  }
  if (Word(what, "graphic-context"))
  {
    try
    {
      // Room is made before the context is cloned. push_back then cannot throw, and the clone
      // cannot be lost between its making and its storing.
      contexts_.reserve(contexts_.size() + 1);
    }
    catch (const std::bad_alloc &)
    {
      OutOfMemory();
      return false;
    }
    // The clone inherits everything in force, the affine included, and its changes vanish when the
    // matching pop destroys it.
    contexts_.push_back(CloneDrawInfo(nullptr, Top()));
    return true;
  }
  if (Word(what, "defs"))
    return true;
  if (Word(what, "clip-path"))
  {
    // Defining a clip path draws nothing; a later "clip-path" setting uses it by name.
    const std::string name = Token();
    return Definition("clip-path", name, "");
  }
  if (Word(what, "pattern"))
  {
    const std::string name = Token();
    const PointInfo offset = Pair();
    const PointInfo size = Pair();
    // Offsets round halves down and sizes round them up: an offset of 2.5 becomes 2, a size of 2.5
    // becomes 3.
    const double x = std::ceil(offset.x - 0.5);
    const double y = std::ceil(offset.y - 0.5);
    // A NaN size stays NaN here and fails the range test below, whose comparisons are then false;
    // this keeps it from the casts to integers.
    const double width = std::floor(size.x + 0.5);
    const double height = std::floor(size.y + 0.5);
    // A pattern has at least one pixel, and sizes and offsets a long holds.
    if (!(width >= 1.0 && height >= 1.0 && width <= kMaxPatternCoordinate &&
          height <= kMaxPatternCoordinate && std::fabs(x) <= kMaxPatternCoordinate &&
          std::fabs(y) <= kMaxPatternCoordinate))
      return false;
    char geometry[MaxTextSize];
    // "1.4 -2.6 9.5 20" after the name gives the geometry "10x20+1-3".
    FormatString(geometry, "%lux%lu%+ld%+ld", static_cast<unsigned long>(width),
                 static_cast<unsigned long>(height), static_cast<long>(x), static_cast<long>(y));
    return Definition("pattern", name, geometry);
  }
  if (Word(what, "gradient"))
  {
    const std::string name = Token();
    const std::string type = Token();
    PointInfo p1 = Pair();
    PointInfo p2 = Pair();
    // A radial gradient has one more number, which is not used but must be read, or it would
    // become the start of the stored body.
    if (Word(type, "radial"))
      (void)Number();
    // The end points are mapped through the affine in force at the definition, so later changes of
    // the affine do not move the stored geometry.
    const AffineMatrix &a = Top()->affine;
    const PointInfo q1 = {a.sx * p1.x + a.ry * p1.y + a.tx, a.rx * p1.x + a.sy * p1.y + a.ty};
    const PointInfo q2 = {a.sx * p2.x + a.ry * p2.y + a.tx, a.rx * p2.x + a.sy * p2.y + a.ty};
    // The extent counts both end pixels: x from 10 to 109 gives 100. It is kept at 1 or more, and
    // the negated tests below turn a NaN into 1 as well.
    double width = std::fabs(q2.x - q1.x + 1.0);
    double height = std::fabs(q2.y - q1.y + 1.0);
    if (!(width > 1.0))
      width = 1.0;
    if (!(height > 1.0))
      height = 1.0;
    char geometry[MaxTextSize];
    // Unlike a pattern's, this geometry may have fractions. Under the identity affine, points 10,5
    // and 109,5 give "100x1+10+5".
    FormatString(geometry, "%gx%g%+g%+g", width, height, q1.x, q1.y);
    return Definition("gradient", name, geometry);
  }
  return false;
}

// The position is what callers cast to an enumeration, some after adding one, so the order of
// their words must follow the enumeration's values. Without a match index is left alone.
bool Interpreter::Choose(const std::string &token, std::initializer_list<const char *> words,
                         int *index) const
{
  int i = 0;
  for (const char *word : words)
  {
    if (Word(token, word))
    {
      *index = i;
      return true;
    }
    i++;
  }
  return false;
}

// One setting statement; *handled is false when the keyword is no setting.
bool Interpreter::Setting(const std::string &keyword, AffineMatrix *current, AffineMatrix *affine,
                          bool *handled)
{
  // The settings, one row per keyword (compared without regard to case): each
  // reads its arguments and sets the top graphic context or the statement's
  // affine; false ends the drawing.
  using Handler = bool (*)(Interpreter &, const SettingStatement &);
  struct Row
  {
    // The position in the table carries no meaning; the name alone selects the row, and the first
    // match wins.
    const char *name;
    Handler apply;
  };
  static constexpr Row kRows[] = {
      {"affine",
       [](Interpreter &in, const SettingStatement &s)
       {
         // The six numbers must be read in this order, in separate statements, because each call
         // moves the reading position.
         s.affine->sx = in.Number();
         s.affine->rx = in.Number();
         s.affine->ry = in.Number();
         s.affine->sy = in.Number();
         s.affine->tx = in.Number();
         s.affine->ty = in.Number();
         return true;
       }},
      {"clip-path",
       [](Interpreter &in, const SettingStatement &s)
       {
         const std::string name = in.Token();
         // The name stays in the context because PushPop and Run compare it with the parent's, to
         // decide when the mask is removed and when it is drawn again.
         CloneString(&s.context->clip_path, name.c_str());
         return DrawClipPath(in.image_, s.context, name.c_str()) || !EndsDrawing(in.image_);
       }},
      {"clip-rule", SetFillRule},
      {"fill-rule", SetFillRule},
      {"clip-units",
       [](Interpreter &in, const SettingStatement &s)
       {
         int index = 0;
         if (!in.Choose(in.Token(), {"userSpace", "userSpaceOnUse", "objectBoundingBox"}, &index))
           return false;
         s.context->clip_units = static_cast<ClipPathUnits>(index);
         if (index == ObjectBoundingBox)
         {
           // With current reset, the affine Run composes afterwards holds the box values alone,
           // and the context's former affine drops out.
           SetIdentityAffine(s.current);
           s.affine->sx = in.draw_info_->bounds.x2;
           s.affine->sy = in.draw_info_->bounds.y2;
           s.affine->tx = in.draw_info_->bounds.x1;
           s.affine->ty = in.draw_info_->bounds.y1;
         }
         return true;
       }},
      {"decorate",
       [](Interpreter &in, const SettingStatement &s)
       {
         int index = 0;
         if (!in.Choose(in.Token(), {"none", "underline", "overline", "line-through"}, &index))
           return false;
         s.context->decorate = static_cast<DecorationType>(index);
         return true;
       }},
      {"encoding", [](Interpreter &in, const SettingStatement &s)
       { return CloneString(&s.context->encoding, in.Token().c_str()); }},
      {"fill", [](Interpreter &in, const SettingStatement &s)
       { return in.Paint(in.Token(), &s.context->fill, &s.context->fill_pattern); }},
      {"stroke", [](Interpreter &in, const SettingStatement &s)
       { return in.Paint(in.Token(), &s.context->stroke, &s.context->stroke_pattern); }},
      {"fill-opacity", SetPaintOpacity},
      {"stroke-opacity", SetPaintOpacity},
      {"font",
       [](Interpreter &in, const SettingStatement &s)
       {
         const std::string token = in.Token();
         // A font that a drawing from data names is a name to look up, not a
         // file to read.
         if (!in.Word(token, "none") && !in.NoteFontName(token))
           return false;
         // "none" clears the font name instead of looking for a font so called.
         return CloneString(&s.context->font, in.Word(token, "none") ? nullptr : token.c_str());
       }},
      {"font-family", [](Interpreter &in, const SettingStatement &s)
       { return CloneString(&s.context->family, in.Token().c_str()); }},
      {"font-size",
       [](Interpreter &in, const SettingStatement &s)
       {
         s.context->pointsize = std::strtod(in.Token().c_str(), nullptr);
         return true;
       }},
      {"font-stretch",
       [](Interpreter &in, const SettingStatement &s)
       {
         // A word that is not in the table is consumed and ignored, as for font-style, text-align
         // and text-anchor; decorate, gravity and the line settings end the drawing instead.
         const std::string token = in.Token();
         for (int i = 0; i < 10; i++)
           if (in.Word(token, kStretchWords[i]))
             s.context->stretch = static_cast<StretchType>(i);
         return true;
       }},
      {"font-style",
       [](Interpreter &in, const SettingStatement &s)
       {
         int index = 0;
         if (in.Choose(in.Token(), {"normal", "italic", "oblique", "all"}, &index))
           s.context->style = static_cast<StyleType>(index);
         return true;
       }},
      {"font-weight",
       [](Interpreter &in, const SettingStatement &s)
       {
         const std::string token = in.Token();
         DrawInfo *context = s.context;
         context->weight = static_cast<unsigned long>(std::strtol(token.c_str(), nullptr, 10));
         if (in.Word(token, "all"))
           context->weight = 0;
         else if (in.Word(token, "bold"))
           context->weight = 700;
         else if (in.Word(token, "bolder") && context->weight <= 800)
           context->weight += 100;
         else if (in.Word(token, "lighter") && context->weight >= 100)
           context->weight -= 100;
         else if (in.Word(token, "normal"))
           context->weight = 400;
         return true;
       }},
      {"gradient-units", SkipArgument},
      {"offset", SkipArgument},
      {"gravity",
       [](Interpreter &in, const SettingStatement &s)
       {
         const std::string token = in.Token();
         for (int i = 0; i < 9; i++)
           if (in.Word(token, kGravityWords[i]))
           {
             s.context->gravity = static_cast<GravityType>(i + 1);
             return true;
           }
         return false;
       }},
      {"opacity",
       [](Interpreter &in, const SettingStatement &s)
       {
         const std::string token = in.Token();
         DrawInfo *context = s.context;
         // Stored opacity counts transparency, so remaining is the visible share so far, and the
         // new factor multiplies it. From 0, "opacity 50%" gives about half of MaxSample; a second
         // one gives three quarters, which leaves a quarter visible.
         const double remaining = 1.0 - context->opacity / static_cast<double>(MaxSample);
         context->opacity = ClampOpacity(
             MaxSample * (1.0 - remaining * Factor(token) * std::strtod(token.c_str(), nullptr)) +
             0.5);
         // "none" stays none: the opacity applies to colours that are drawn.
         if (context->fill.opacity != FullyTransparent)
           context->fill.opacity = context->opacity;
         if (context->stroke.opacity != FullyTransparent)
           context->stroke.opacity = context->opacity;
         return true;
       }},
      {"rotate",
       [](Interpreter &in, const SettingStatement &s)
       {
         // fmod keeps the angle within one turn. For 90 degrees the values are sx 0, rx 1, ry -1
         // and sy 0, up to rounding, so the point (1,0) moves to (0,1).
         const double angle = std::fmod(in.Number(), 360.0) * kDegreesToRadians;
         s.affine->sx = std::cos(angle);
         s.affine->rx = std::sin(angle);
         s.affine->ry = -std::sin(angle);
         s.affine->sy = std::cos(angle);
         return true;
       }},
      {"scale",
       [](Interpreter &in, const SettingStatement &s)
       {
         s.affine->sx = in.Number();
         s.affine->sy = in.Number();
         return true;
       }},
      {"skewX",
       [](Interpreter &in, const SettingStatement &s)
       {
         // ry is the share of y that is added to x: at 45 degrees the point (0,10) moves to
         // (10,10). skewY sets rx, which works the other way round.
         s.affine->ry = std::tan(std::fmod(in.Number(), 360.0) * kDegreesToRadians);
         return true;
       }},
      {"skewY",
       [](Interpreter &in, const SettingStatement &s)
       {
         s.affine->rx = std::tan(std::fmod(in.Number(), 360.0) * kDegreesToRadians);
         return true;
       }},
      {"stop-color",
       [](Interpreter &in, const SettingStatement &)
       {
         // Starts from the previous stop's colour. The gradient goes straight onto image_, from
         // that colour to the new one, which is then kept for the next stop; the token after the
         // colour is read and dropped.
         PixelPacket stop = in.start_colour_;
         (void)QueryColorDatabase(in.Token().c_str(), &stop, &in.image_->exception);
         (void)GradientImage(in.image_, &in.start_colour_, &stop);
         in.start_colour_ = stop;
         (void)in.Token();
         return true;
       }},
      {"stroke-antialias",
       [](Interpreter &in, const SettingStatement &s)
       {
         s.context->stroke_antialias = std::atoi(in.Token().c_str()) != 0 ? 1 : 0;
         return true;
       }},
      {"stroke-dasharray", [](Interpreter &in, const SettingStatement &s)
       { return in.DashPattern(s.context); }},
      {"stroke-dashoffset",
       [](Interpreter &in, const SettingStatement &s)
       {
         s.context->dash_offset = std::strtod(in.Token().c_str(), nullptr);
         return true;
       }},
      {"stroke-linecap",
       [](Interpreter &in, const SettingStatement &s)
       {
         int index = 0;
         if (!in.Choose(in.Token(), {"butt", "round", "square"}, &index))
           return false;
         // The added one skips the enumeration's value 0: "butt" becomes 1, "round" 2 and "square"
         // 3. The linejoin row and the two align rows count in the same way.
         s.context->linecap = static_cast<LineCap>(index + 1);
         return true;
       }},
      {"stroke-linejoin",
       [](Interpreter &in, const SettingStatement &s)
       {
         int index = 0;
         if (!in.Choose(in.Token(), {"miter", "round", "bevel"}, &index))
           return false;
         s.context->linejoin = static_cast<LineJoin>(index + 1);
         return true;
       }},
      {"stroke-miterlimit",
       [](Interpreter &in, const SettingStatement &s)
       {
         const long limit = std::strtol(in.Token().c_str(), nullptr, 10);
         // A negative number would turn into a huge value in the unsigned field, so it becomes 0,
         // as does a word that is no number.
         s.context->miterlimit = limit > 0 ? static_cast<unsigned long>(limit) : 0;
         return true;
       }},
      {"stroke-width",
       [](Interpreter &in, const SettingStatement &s)
       {
         s.context->stroke_width = std::strtod(in.Token().c_str(), nullptr);
         return true;
       }},
      {"text-align",
       [](Interpreter &in, const SettingStatement &s)
       {
         int index = 0;
         if (in.Choose(in.Token(), {"left", "center", "right"}, &index))
           s.context->align = static_cast<AlignType>(index + 1);
         return true;
       }},
      {"text-anchor",
       [](Interpreter &in, const SettingStatement &s)
       {
         int index = 0;
         if (in.Choose(in.Token(), {"start", "middle", "end"}, &index))
           s.context->align = static_cast<AlignType>(index + 1);
         return true;
       }},
      {"text-antialias",
       [](Interpreter &in, const SettingStatement &s)
       {
         s.context->text_antialias = std::atoi(in.Token().c_str()) != 0 ? 1 : 0;
         return true;
       }},
      {"text-undercolor",
       [](Interpreter &in, const SettingStatement &s)
       {
         (void)QueryColorDatabase(in.Token().c_str(), &s.context->undercolor,
                                  &in.image_->exception);
         return true;
       }},
      {"translate",
       [](Interpreter &in, const SettingStatement &s)
       {
         s.affine->tx = in.Number();
         s.affine->ty = in.Number();
         return true;
       }},
      {"viewbox",
       [](Interpreter &in, const SettingStatement &)
       {
         // The four numbers have no effect here but must be consumed, or Run would take the first
         // for a keyword and end the drawing.
         for (int i = 0; i < 4; i++)
           (void)in.Number();
         return true;
       }},
  };
  const SettingStatement statement{keyword, current, affine, Top()};
  for (const Row &row : kRows)
    if (Word(keyword, row.name))
    {
      *handled = true;
      return row.apply(*this, statement);
    }
  *handled = false;
  // With handled false this result says nothing: Run goes on to the primitive words and sets the
  // status from them.
  return false;
}

// The rows that several keywords share.
bool Interpreter::SetFillRule(Interpreter &in, const SettingStatement &s)
{
  int index = 0;
  if (!in.Choose(in.Token(), {"evenodd", "nonzero"}, &index))
    return false;
  s.context->fill_rule = index == 0 ? EvenOddRule : NonZeroRule;
  return true;
}

bool Interpreter::SetPaintOpacity(Interpreter &in, const SettingStatement &s)
{
  const std::string token = in.Token();
  // The row serves two keywords, and one that is not "fill-opacity" means the stroke. The written
  // value is how much shows, the stored one how much does not: "25%" becomes three quarters of
  // MaxSample.
  PixelPacket &colour = in.Word(s.keyword, "fill-opacity") ? s.context->fill : s.context->stroke;
  if (colour.opacity != FullyTransparent)
    colour.opacity =
        ClampOpacity((1.0 - std::strtod(token.c_str(), nullptr) * Factor(token)) * MaxSample);
  return true;
}

bool Interpreter::SkipArgument(Interpreter &in, const SettingStatement &)
{
  (void)in.Token();
  return true;
}

// "stroke-dasharray": the numbers that follow, repeated once when their count is
// odd, then a 0; a first token that is no number (such as "none") leaves no
// pattern.
bool Interpreter::DashPattern(DrawInfo *context)
{
  // The old pattern goes first, since every statement replaces it, even one that sets none.
  ReleaseMemory(&context->dash_pattern);
  if (!IsPoint(q_))
  {
    (void)Token();
    return true;
  }
  // A first pass counts the numbers without moving q_, so that the array can be made in one piece;
  // the second pass reads them with Number. Both must skip commas alike, or they would disagree on
  // where the list ends.
  std::size_t count = 0;
  const char *p = q_;
  for (;;)
  {
    const char *end = p;
    std::string token = GetToken(p, &end);
    if (!IsPoint(token.c_str()))
      break;
    p = end;
    count++;
    const char *after = p;
    if (IsSeparatorComma(p, &after))
      p = after;
  }
  // Room for the list twice and the closing 0. "5 3 2" is stored as 5 3 2 5 3 2 0, so dashes and
  // gaps alternate evenly; "4 2" needs no repeat and is stored as 4 2 0.
  context->dash_pattern = static_cast<double *>(AcquireMemory((2 * count + 1) * sizeof(double)));
  if (context->dash_pattern == nullptr)
  {
    ThrowException(&image_->exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToDrawOnImage");
    // The numbers are skipped so that the next statement is read correctly; the drawing goes on
    // with the shortage recorded.
    q_ = p;
    return true;
  }
  std::size_t j = 0;
  for (; j < count; j++)
    context->dash_pattern[j] = Number();
  if ((count & 1) != 0)
    for (; j < 2 * count; j++)
      context->dash_pattern[j] = context->dash_pattern[j - count];
  context->dash_pattern[j] = 0.0;
  return true;
}

// Reads the points and arguments of a primitive and traces it into the
// point buffer; false for a wrong point count or an unknown word.
bool Interpreter::BuildPrimitive(PrimitiveType type)
{
  // The composite word comes before an image's points, so it has to be taken first, or the loop
  // over the points would stop at it.
  if (type == ImagePrimitive)
  {
    const std::string word = Token();
    int index = -1;
    for (int i = 0; i < 18; i++)
      if (Word(word, kComposeWords[i]))
        index = i;
    if (index < 0)
      return false;
    // This is set in the context itself and is still there after the statement.
    Top()->compose = static_cast<CompositeOperator>(index + 1);
  }
  std::size_t count = 0;
  while (IsPoint(q_))
  {
    const PointInfo point = Pair();
    // Room is made before each write, so the number of points is bounded by memory and not by the
    // buffer's first size.
    if (!ReservePrimitives(primitives_, count + 1))
    {
      OutOfMemory();
      return false;
    }
    primitives_[count] = PrimitiveInfo{point, 0, type, FloodfillMethod, nullptr};
    count++;
  }
  // Two entries beyond the points: p1 is read below even for a single point or none, and a polygon
  // writes one entry after its last.
  if (!ReservePrimitives(primitives_, count + 2))
  {
    OutOfMemory();
    return false;
  }
  // This reference is for use before tracing; the tracers may grow and so move the buffer, and the
  // code after them goes back to primitives_[0].
  PrimitiveInfo &first = primitives_[0];
  if (count == 0)
    first.point = {0.0, 0.0};
  first.coordinates = count;
  first.primitive = type;
  first.method = FloodfillMethod;
  first.text = nullptr;
  auto required = [&](std::size_t n) { return count == n; };
  // Copies, because the tracers write their result from entry 0 on, over the very points they were
  // given.
  const PointInfo p0 = primitives_[0].point;
  const PointInfo p1 = primitives_[1].point;
  const PointInfo p2 = count > 2 ? primitives_[2].point : PointInfo{0.0, 0.0};
  bool traced = true;
  switch (type)
  {
  case PointPrimitive:
    if (!required(1))
      return false;
    traced = TracePoint(primitives_, 0, p0);
    break;
  case LinePrimitive:
    if (!required(2))
      return false;
    traced = TraceLine(primitives_, 0, p0, p1);
    break;
  case RectanglePrimitive:
    if (!required(2))
      return false;
    traced = TraceRectangle(primitives_, 0, p0, p1);
    break;
  case RoundRectanglePrimitive:
    if (!required(3))
      return false;
    traced = TraceRoundRectangle(primitives_, 0, p0, p1, p2);
    break;
  case ArcPrimitive:
    if (count == 3)
      traced = TraceArc(primitives_, 0, p0, p1, p2, 0.0, true, false);
    break;
  case EllipsePrimitive:
    if (!required(3))
      return false;
    traced = TraceEllipse(primitives_, 0, p0, p1, p2);
    break;
  case CirclePrimitive:
    if (!required(2))
      return false;
    traced = TraceCircle(primitives_, 0, p0, p1);
    break;
  case PolylinePrimitive:
    if (count < 2)
      return false;
    break;
  case PolygonPrimitive:
    if (count < 3)
      return false;
    // The first point is repeated to close the outline: three points become four entries. The
    // copy's own count is cleared, so that entry 0 alone carries the total of 4.
    primitives_[count] = primitives_[0];
    primitives_[count].coordinates = 0;
    primitives_[0].coordinates = count + 1;
    break;
  case BezierPrimitive:
    if (count < 3)
      return false;
    traced = TraceBezier(primitives_, 0, count);
    break;
  case PathPrimitive:
  {
    // A path brings its coordinates inside its single text token, so numbers in front of it are
    // refused.
    if (count != 0)
      return false;
    const std::string path = Token();
    std::size_t written = 0;
    traced = TracePath(primitives_, 0, path.c_str(), &written);
    if (traced)
    {
      // The end mark goes behind the total TracePath reports in written, not behind entry 0's
      // count, which is what the shared ending below would use. That is why this case returns by
      // itself.
      if (!ReservePrimitives(primitives_, written + 1))
        traced = false;
      else
        primitives_[written].primitive = UndefinedPrimitive;
    }
    if (!traced)
    {
      OutOfMemory();
      return false;
    }
    return true;
  }
  case ColorPrimitive:
  case MattePrimitive:
  {
    if (!required(1))
      return false;
    int index = 0;
    const std::string method = Token();
    const char *methods[] = {"point", "replace", "floodfill", "filltoborder", "reset"};
    // The default for a method word that is not in the list. The list's order must follow
    // PaintMethod, as the position is cast to it.
    primitives_[0].method = FloodfillMethod;
    for (const char *word : methods)
    {
      if (Word(method, word))
        primitives_[0].method = static_cast<PaintMethod>(index);
      index++;
    }
    break;
  }
  case TextPrimitive:
    if (!required(1))
      return false;
    // A heap copy, for text and image alike, which Run releases after the primitive is drawn.
    primitives_[0].text = AllocateString(Token().c_str());
    break;
  case ImagePrimitive:
    if (!required(2))
      return false;
    primitives_[0].text = AllocateString(Token().c_str());
    break;
  default:
    return false;
  }
  // A false from a tracer is taken for lack of memory; wrong point counts have returned before
  // this.
  if (!traced)
  {
    OutOfMemory();
    return false;
  }
  // The count is read again from entry 0, because a tracer may have replaced the points read by
  // more of its own, and the end mark has to follow those.
  const std::size_t entries = primitives_[0].coordinates;
  if (!ReservePrimitives(primitives_, entries + 1))
  {
    OutOfMemory();
    return false;
  }
  // Run finds the end of the primitive by this mark. The buffer is reused, so without it entries
  // of an earlier, longer primitive would be drawn too.
  primitives_[entries].primitive = UndefinedPrimitive;
  primitives_[entries].coordinates = 0;
  return true;
}

// Works through the text one statement at a time until it ends or a statement fails. A setting or
// push changes the top context and goes on to the next statement; a primitive is traced, mapped by
// the affine, clipped and drawn at once, so its place among the settings matters.
bool Interpreter::Run()
{
  const std::size_t length = std::strlen(text_);
  try
  {
    primitives_.resize(kInitialPoints, PrimitiveInfo{});
    contexts_.reserve(8);
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(&image_->exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToDrawOnImage");
    return false;
  }
  // A clone, so that settings outside any push do not reach the caller's structure.
  contexts_.push_back(CloneDrawInfo(nullptr, draw_info_));
  (void)QueryColorDatabase("black", &start_colour_, &image_->exception);
  // Drawn pixels may have colours that a palette does not hold, so the image is treated as having
  // direct colours from here on.
  image_->storage_class = DirectClass;
  bool status = true;
  std::string keyword;
  while (status && *q_ != '\0')
  {
    while (*q_ != '\0' && std::isspace(static_cast<unsigned char>(*q_)))
      q_++;
    const char *start = q_;
    // A comment runs from its "#" to the end of the line, whatever it holds:
    // read as a token, a "(" in it would carry on past the line end.
    if (*q_ == '#')
    {
      // Stops at the line end, which the next round skips as white space. This applies where a
      // statement would begin; the "#" of a colour such as "fill #fff" is read as an argument.
      while (*q_ != '\0' && *q_ != '\n')
        q_++;
      continue;
    }
    keyword = Token();
    // White space after the last statement ends here, as a normal end with status still true.
    if (keyword.empty())
      break;
    // Every statement may start work (a primitive, a clip path or pattern to
    // render): none starts once the drawing's limits are reached.
    if (detail::DrawingStopped())
    {
      (void)CheckTimeLimit(&image_->exception, keyword.c_str());
      status = false;
      break;
    }
    // Taken before the statement, because affine settings are relative to what was in force until
    // then.
    AffineMatrix current = Top()->affine;
    AffineMatrix affine;
    SetIdentityAffine(&affine);
    PrimitiveType type = UndefinedPrimitive;
    bool handled = false;
    if (keyword == ";")
      handled = true;
    else if (Word(keyword, "push") || Word(keyword, "pop"))
    {
      handled = true;
      status = PushPop(keyword);
    }
    else
    {
      status = Setting(keyword, &current, &affine, &handled);
      if (!handled)
      {
        for (const PrimitiveWord &entry : kPrimitiveWords)
          if (Word(keyword, entry.word))
            type = entry.type;
        // A keyword that is neither a setting nor a primitive ends the drawing and is named in the
        // error after the loop.
        status = type != UndefinedPrimitive;
      }
    }
    if (!status)
      break;
    // The test is more than a shortcut. After a pop, Top is the parent while current still holds
    // the popped context's affine; composing would carry that affine over to the parent. Push and
    // pop leave affine as the identity, so the parent's stays as it was.
    if (!IsIdentity(affine))
      Top()->affine = ComposeAffine(current, affine);
    if (type == UndefinedPrimitive)
    {
      LogRender("  %.*s", static_cast<int>(q_ - start), start);
      continue;
    }
    status = BuildPrimitive(type);
    LogRender("  %.*s", static_cast<int>(q_ - start), start);
    if (!status)
      break;
    DrawInfo *context = Top();
    // The entries are counted up to the end mark, because a path may consist of several parts and
    // entry 0's count need not cover them. A primitive other than a path whose first count is 0
    // has nothing to draw.
    const std::size_t entries = primitives_[0].coordinates != 0 || type == PathPrimitive
                                    ? [&] {
                                        std::size_t n = 0;
                                        while (primitives_[n].primitive != UndefinedPrimitive)
                                          n++;
                                        return n;
                                      }()
                                    : 0;
    for (std::size_t i = 0; i < entries; i++)
    {
      PointInfo &point = primitives_[i].point;
      const AffineMatrix &a = context->affine;
      // Both results are worked out before the point is overwritten, since y needs the old x. With
      // sx and sy 2, tx 10 and the rest 0, the point (3,4) becomes (16,8).
      const PointInfo mapped = {a.sx * point.x + a.ry * point.y + a.tx,
                                a.rx * point.x + a.sy * point.y + a.ty};
      point = mapped;
      // The bounds grow with the mapped points and do not shrink; they belong to the top context
      // and are dropped with it on its pop.
      if (mapped.x < context->bounds.x1)
        context->bounds.x1 = mapped.x;
      if (mapped.y < context->bounds.y1)
        context->bounds.y1 = mapped.y;
      if (mapped.x > context->bounds.x2)
        context->bounds.x2 = mapped.x;
      if (mapped.y > context->bounds.y2)
        context->bounds.y2 = mapped.y;
      // For an image the first point alone is mapped; the second pair stays as it was written.
      if (type == ImagePrimitive)
        break;
    }
    // With render off, statements are still read, definitions stored and bounds widened, but no
    // primitive is drawn.
    if (entries > 0 && context->render)
    {
      // Popping an inner context with its own clip path takes the mask off the image, so a context
      // whose path differs from its parent's has its mask made again before each primitive. Errors
      // that do not end the drawing are passed over.
      if (contexts_.size() > 1 && context->clip_path != nullptr &&
          LocaleCompare(context->clip_path, contexts_[contexts_.size() - 2]->clip_path) != 0)
        if (!DrawClipPath(image_, context, context->clip_path) && EndsDrawing(image_))
          status = false;
      // The rasteriser's path and edge points for the entries (a point and a
      // code for each, and the point again for its edge), charged while it
      // draws them.
      WorkingMemoryCharge working;
      // 100 entries are charged as 300 points. Images and texts ask for 0, which leaves their
      // memory out of this charge.
      const bool granted = working.Acquire(
          type == ImagePrimitive || type == TextPrimitive ? 0 : entries * 3 * sizeof(PointInfo));
      if (status && !granted)
      {
        OutOfMemory();
        status = false;
      }
      // After a failure above, nothing is drawn, and drawn counts as true so that the test below
      // adds nothing. Shapes and images that fail to draw do not end the drawing.
      const bool drawn = !status || DrawPrimitive(image_, context, primitives_.data());
      // A text that cannot be drawn fails the drawing.
      if (!drawn && type == TextPrimitive)
        status = false;
    }
    // Runs whether or not the primitive was rendered, so the copy made in BuildPrimitive is
    // released before the next statement reuses the entry.
    ReleaseMemory(&primitives_[0].text);
    if (!ReportProgress("Render/Image", static_cast<std::int64_t>(q_ - text_), length,
                        &image_->exception))
      status = false;
  }
  // Lack of memory has already recorded its own reason. Of the remaining failures, reaching the
  // drawing's limits is told apart from a bad statement; keyword still names the statement that
  // was being handled.
  if (!status && !out_of_memory_)
  {
    if (!detail::DrawingStopped())
      ThrowException(&image_->exception, DrawError, "NonconformingDrawingPrimitiveDefinition",
                     keyword.c_str());
    else
      detail::RecordDrawingStop(&image_->exception, keyword.c_str());
  }
  return status;
}

// Interprets text on the image; a text taken from data (a stored definition)
// never names a file.
bool DrawText(Image *image, const DrawInfo *draw_info, bool from_data)
{
  const char *primitive = draw_info->primitive;
  // An absent or empty drawing fails without a recorded reason.
  if (primitive == nullptr || primitive[0] == '\0')
    return false;
  // A drawing outside a read is held to the time limit as well.
  detail::DrawingScope scope;
  LogRender("begin draw-image");
  std::string text;
  if (primitive[0] == '@' && !from_data)
  {
    std::size_t length = 0;
    char *blob = static_cast<char *>(FileToBlob(primitive + 1, &length, &image->exception));
    if (blob == nullptr)
      return false;
    // The text ends at the file's first null byte and not at length, so the area from FileToBlob
    // has to contain one.
    text.assign(blob, std::strlen(blob));
    ReleaseMemory(&blob);
  }
  else
    text = primitive;
  // What is kept on the image is the text itself, with an "@" file already replaced by its
  // contents.
  SetImageAttribute(image, "[QVG]", text.c_str());
  bool status;
  {
    // The inner block destroys the interpreter, and with it the contexts, before the end is
    // logged. text is declared outside it because the interpreter points into it throughout.
    Interpreter interpreter(image, draw_info, text.c_str(), from_data);
    status = interpreter.Run();
  }
  LogRender("end draw-image");
  return status;
}
} // namespace

// Compares with the names the font row noted, case included. It answers true just while the
// drawing that gave the name, or one around it on this thread, is still running; a null font gives
// false.
bool IsFontNamedByDrawing(const char *font)
{
  const auto &names = drawing_font_names.names;
  return font != nullptr && std::find(names.begin(), names.end(), font) != names.end();
}

// The text comes from the caller, so a leading "@" names a file to read, and the font names in it
// are not noted.
bool DrawImage(Image *image, const DrawInfo *draw_info)
{
  return DrawText(image, draw_info, false);
}

// Takes the clipping path attribute's text as an image file in memory, decodes it, inverts the
// result and sets it as the image's clip mask. An image without such an attribute returns false
// with no error recorded.
bool ClipImage(Image *image)
{
  const ImageAttribute *attribute = GetImageClippingPathAttribute(image);
  if (attribute == nullptr || attribute->value == nullptr)
    return false;
  // The decoder's own record, so that the image's earlier exception stays
  // unless the decoding fails.
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // Default options, not those the image was read with; just the background is set, to
  // transparent, for the decoded mask.
  ImageInfo *clip_info = CloneImageInfo(nullptr);
  QueryColorDatabase("none", &clip_info->background_color, &exception);
  Image *clip_mask =
      BlobToImage(clip_info, attribute->value, std::strlen(attribute->value), &exception);
  DestroyImageInfo(clip_info);
  // The error is handed on before the local record is destroyed, as reason and description belong
  // to that record.
  if (clip_mask == nullptr)
    ThrowException(&image->exception, exception.severity, exception.reason, exception.description);
  DestroyExceptionInfo(&exception);
  if (clip_mask == nullptr)
    return false;
  // The mask is not set when inverting it failed, so an image is not clipped with the wrong side
  // showing.
  const bool clipped = NegateImage(clip_mask, false) && SetImageClipMask(image, clip_mask);
  // The decoded list is freed here in either case, so the image's mask must not depend on it once
  // SetImageClipMask has returned.
  DestroyImageList(clip_mask);
  return clipped;
}

namespace detail
{
bool DrawDefinition(Image *image, const DrawInfo *draw_info)
{
  // The flag makes a leading "@" in a stored definition plain drawing text instead of a file name,
  // and has the font names it gives noted.
  return DrawText(image, draw_info, true);
}
} // namespace detail
