// Plays the common records of an enhanced metafile (lines, poly-lines,
// polygons, Bezier curves, rectangles, ellipses, pens, brushes, fonts and
// text) through a drawing context. Logical coordinates go through the window
// and viewport mapping to the reference device, then from the header's frame
// onto the canvas.
#include "coders/emf_player.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quarle/annotate.h"
#include "quarle/attribute.h"
#include "quarle/draw.h"
#include "quarle/drawing_wand.h"
#include "quarle/resource.h"
#include "quarle/type.h"
#include "quarle/utility.h"

namespace
{
// Record types.
enum : std::uint32_t
{
  EMR_HEADER = 1,
  EMR_POLYBEZIER = 2,
  EMR_POLYGON = 3,
  EMR_POLYLINE = 4,
  EMR_POLYBEZIERTO = 5,
  EMR_POLYLINETO = 6,
  EMR_POLYPOLYLINE = 7,
  EMR_POLYPOLYGON = 8,
  EMR_SETWINDOWEXTEX = 9,
  EMR_SETWINDOWORGEX = 10,
  EMR_SETVIEWPORTEXTEX = 11,
  EMR_SETVIEWPORTORGEX = 12,
  EMR_SETBRUSHORGEX = 13,
  EMR_EOF = 14,
  EMR_SETMAPPERFLAGS = 16,
  EMR_SETMAPMODE = 17,
  EMR_SETBKMODE = 18,
  EMR_SETPOLYFILLMODE = 19,
  EMR_SETROP2 = 20,
  EMR_SETSTRETCHBLTMODE = 21,
  EMR_SETTEXTALIGN = 22,
  EMR_SETTEXTCOLOR = 24,
  EMR_SETBKCOLOR = 25,
  EMR_MOVETOEX = 27,
  EMR_SAVEDC = 33,
  EMR_RESTOREDC = 34,
  EMR_SELECTOBJECT = 37,
  EMR_CREATEPEN = 38,
  EMR_CREATEBRUSHINDIRECT = 39,
  EMR_DELETEOBJECT = 40,
  EMR_ELLIPSE = 42,
  EMR_RECTANGLE = 43,
  EMR_ROUNDRECT = 44,
  EMR_LINETO = 54,
  EMR_SETMITERLIMIT = 58,
  EMR_GDICOMMENT = 70,
  EMR_EXTCREATEFONTINDIRECTW = 82,
  EMR_EXTTEXTOUTA = 83,
  EMR_EXTTEXTOUTW = 84,
  EMR_POLYBEZIER16 = 85,
  EMR_POLYGON16 = 86,
  EMR_POLYLINE16 = 87,
  EMR_POLYBEZIERTO16 = 88,
  EMR_POLYLINETO16 = 89,
  EMR_POLYPOLYLINE16 = 90,
  EMR_POLYPOLYGON16 = 91,
  EMR_EXTCREATEPEN = 95,
  EMR_SETICMMODE = 98,
  EMR_SETLAYOUT = 115
};

constexpr std::uint32_t kSignature = 0x464D4520; // " EMF"
constexpr std::size_t kHeaderSize = 88;
constexpr std::uint32_t kStockObject = 0x80000000;
constexpr std::uint32_t kNullBrush = 1; // BS_NULL
constexpr std::uint32_t kNullPen = 5;   // PS_NULL
constexpr std::uint32_t kOpaque = 2;
constexpr std::uint32_t kWinding = 2;
// Text alignment: horizontal bits 6 (TA_RIGHT 2, TA_CENTER 6), vertical bits
// 24 (TA_TOP 0, TA_BOTTOM 8, TA_BASELINE 24: the reference point is on it).
constexpr std::uint32_t kAlignHorizontal = 6;
constexpr std::uint32_t kAlignRight = 2;
constexpr std::uint32_t kAlignCenter = 6;
constexpr std::uint32_t kAlignVertical = 24;
constexpr std::uint32_t kAlignBottom = 8;
// Share of a font's height above the baseline, for top and bottom alignment.
constexpr double kAscentShare = 0.8;
// SAVEDC nesting kept; deeper saves are counted but not stored.
constexpr std::size_t kMaxSavedStates = 1024;
// The records drawn are rendered in batches, and the time limit is asked
// between records: a batch ends once its shapes may cover a quarter of the
// canvas, or at this many drawing records, so that rendering passes the limit
// by little.
constexpr unsigned kBatchRecords = 256;

std::uint32_t U32(std::span<const unsigned char> data, std::size_t offset)
{
  return static_cast<std::uint32_t>(data[offset]) |
         static_cast<std::uint32_t>(data[offset + 1]) << 8 |
         static_cast<std::uint32_t>(data[offset + 2]) << 16 |
         static_cast<std::uint32_t>(data[offset + 3]) << 24;
}

std::int32_t S32(std::span<const unsigned char> data, std::size_t offset)
{
  return static_cast<std::int32_t>(U32(data, offset));
}

std::int16_t S16(std::span<const unsigned char> data, std::size_t offset)
{
  return static_cast<std::int16_t>(data[offset] | data[offset + 1] << 8);
}

struct Pen
{
  std::uint32_t style = 0;
  double width = 0.0; // logical units
  std::uint32_t color = 0;
};

struct Brush
{
  std::uint32_t style = 0;
  std::uint32_t color = 0xFFFFFF;
};

struct Font
{
  std::int32_t height = 12;
  std::int32_t escapement = 0;
  std::int32_t weight = 400;
  bool italic = false;
  std::string face;
};

struct Object
{
  enum Kind
  {
    PenObject,
    BrushObject,
    FontObject
  } kind;
  Pen pen;
  Brush brush;
  Font font;
};

// The device context the records change.
struct DeviceState
{
  Pen pen;
  Brush brush;
  Font font;
  std::uint32_t text_color = 0;
  std::uint32_t background_color = 0xFFFFFF;
  std::uint32_t background_mode = kOpaque;
  std::uint32_t fill_mode = 1;
  std::uint32_t text_align = 0;
  std::uint32_t map_mode = 1; // MM_TEXT
  double window_x = 0, window_y = 0, window_width = 1, window_height = 1;
  double viewport_x = 0, viewport_y = 0, viewport_width = 1, viewport_height = 1;
  PointInfo position{0, 0};
};

class Player
{
public:
  // Records before first_drawn (a byte offset) only change the state: what
  // they would draw is covered later.
  Player(const EMFHeader &header, Image *image, const DrawInfo *settings, std::size_t first_drawn)
      : image_(image), settings_(settings), first_drawn_(first_drawn)
  {
    const double frame_width = header.frame_right - header.frame_left;
    const double frame_height = header.frame_bottom - header.frame_top;
    // Device pixels to hundredths of a millimetre, then onto the canvas.
    const double unit_x = header.millimetres_width * 100.0 / header.device_width;
    const double unit_y = header.millimetres_height * 100.0 / header.device_height;
    scale_x_ = unit_x * image->columns / frame_width;
    scale_y_ = unit_y * image->rows / frame_height;
    offset_x_ = -header.frame_left * image->columns / frame_width;
    offset_y_ = -header.frame_top * image->rows / frame_height;
    device_unit_x_ = unit_x;
    device_unit_y_ = unit_y;
  }

  ~Player() { Discard(); }
  Player(const Player &) = delete;
  Player &operator=(const Player &) = delete;

  // Plays the records; false when a batch's drawing context could not be
  // made. A time limit that passes ends the play with the reason recorded in
  // the image's exception.
  bool Play(std::span<const unsigned char> data, std::set<std::uint32_t> *skipped);
  // Where the last record starts that fills the whole canvas with an opaque
  // brush (0 when none does): nothing drawn before it can show.
  std::size_t LastCoveringFill() const { return last_cover_; }
  // The drawing of every batch rendered, one after the other.
  const std::string &Drawing() const { return drawing_; }

private:
  // Logical units to device pixels, per axis, under the mapping mode.
  double LogicalScaleX() const;
  double LogicalScaleY() const;
  PointInfo Map(double x, double y) const
  {
    const double device_x = (x - state_.window_x) * LogicalScaleX() + state_.viewport_x;
    const double device_y = (y - state_.window_y) * LogicalScaleY() + state_.viewport_y;
    return PointInfo{device_x * scale_x_ + offset_x_, device_y * scale_y_ + offset_y_};
  }
  double MapLength(double length) const
  {
    return std::fabs(length) *
           (std::fabs(LogicalScaleX() * scale_x_) + std::fabs(LogicalScaleY() * scale_y_)) / 2.0;
  }
  double CanvasArea() const
  {
    return static_cast<double>(image_->columns) * static_cast<double>(image_->rows);
  }
  double BoxArea(std::span<const PointInfo> points) const;
  DrawingWand *Draw(double area);
  bool Flush();
  void Discard();
  void SetPaint(bool fill, bool stroke);
  void Shape(std::span<const PointInfo> points, bool closed, bool bezier);
  void Text(std::span<const unsigned char> record, bool wide);
  void Select(std::uint32_t handle);
  bool Handle(std::uint32_t type, std::span<const unsigned char> record);

  Image *image_;
  const DrawInfo *settings_;
  DrawingWand *wand_ = nullptr;
  std::size_t first_drawn_, record_offset_ = 0, last_cover_ = 0;
  double pending_area_ = 0.0;
  unsigned pending_records_ = 0;
  bool failed_ = false;
  std::string drawing_;
  double scale_x_, scale_y_, offset_x_, offset_y_;
  double device_unit_x_, device_unit_y_;
  DeviceState state_;
  std::vector<DeviceState> saved_;
  std::map<std::uint32_t, Object> objects_;
};

// Physical mapping modes: the size of a logical unit in hundredths of a
// millimetre (MM_LOMETRIC 2 to MM_TWIPS 6); y grows upwards in all of them.
double PhysicalUnit(std::uint32_t mode)
{
  switch (mode)
  {
  case 2:
    return 10.0;
  case 3:
    return 1.0;
  case 4:
    return 25.4;
  case 5:
    return 2.54;
  case 6:
    return 2540.0 / 1440.0;
  default:
    return 0.0;
  }
}

double Player::LogicalScaleX() const
{
  if (state_.map_mode == 7 || state_.map_mode == 8) // MM_ISOTROPIC, MM_ANISOTROPIC
    return state_.viewport_width / state_.window_width;
  if (const double unit = PhysicalUnit(state_.map_mode); unit > 0.0)
    return unit / device_unit_x_;
  return 1.0;
}

double Player::LogicalScaleY() const
{
  if (state_.map_mode == 7 || state_.map_mode == 8)
    return state_.viewport_height / state_.window_height;
  if (const double unit = PhysicalUnit(state_.map_mode); unit > 0.0)
    return -unit / device_unit_y_;
  return 1.0;
}

PixelPacket ColorOf(std::uint32_t colorref)
{
  PixelPacket pixel{};
  pixel.red = static_cast<Quantum>(colorref & 0xFF);
  pixel.green = static_cast<Quantum>((colorref >> 8) & 0xFF);
  pixel.blue = static_cast<Quantum>((colorref >> 16) & 0xFF);
  pixel.opacity = FullyOpaque;
  return pixel;
}

// The part of the canvas the points' bounding box covers, in pixels.
double Player::BoxArea(std::span<const PointInfo> points) const
{
  if (points.empty())
    return 0.0;
  double left = points[0].x, right = left, top = points[0].y, bottom = top;
  for (const PointInfo &p : points)
  {
    left = std::min(left, p.x);
    right = std::max(right, p.x);
    top = std::min(top, p.y);
    bottom = std::max(bottom, p.y);
  }
  const double width = std::min(right, static_cast<double>(image_->columns)) - std::max(left, 0.0);
  const double height = std::min(bottom, static_cast<double>(image_->rows)) - std::max(top, 0.0);
  // A line has no area but is drawn: count it as one pixel wide.
  return std::max(width, 1.0) * std::max(height, 1.0);
}

// The drawing context of the current batch for a record that draws about
// area pixels; null when the record is not drawn (covered later, or no
// context could be made).
DrawingWand *Player::Draw(double area)
{
  if (record_offset_ < first_drawn_ || failed_)
    return nullptr;
  if (wand_ == nullptr)
  {
    wand_ = AllocateDrawingWand(settings_, image_);
    if (wand_ == nullptr)
    {
      failed_ = true;
      return nullptr;
    }
    DrawPushGraphicContext(wand_);
  }
  pending_area_ += std::isfinite(area) ? area : CanvasArea();
  pending_records_++;
  return wand_;
}

// Renders the batch drawn so far; false when a context could not be made.
bool Player::Flush()
{
  if (wand_ != nullptr)
  {
    DrawPopGraphicContext(wand_);
    (void)DrawRender(wand_);
    if (wand_->text != nullptr)
      drawing_.append(wand_->text, wand_->length);
    DestroyDrawingWand(wand_);
    wand_ = nullptr;
  }
  pending_area_ = 0.0;
  pending_records_ = 0;
  return !failed_;
}

// Drops the batch drawn so far without rendering it.
void Player::Discard()
{
  if (wand_ != nullptr)
    DestroyDrawingWand(wand_);
  wand_ = nullptr;
  pending_area_ = 0.0;
  pending_records_ = 0;
}

void Player::SetPaint(bool fill, bool stroke)
{
  if (fill && state_.brush.style != kNullBrush)
  {
    const PixelPacket color = ColorOf(state_.brush.color);
    DrawSetFillColor(wand_, &color);
    DrawSetFillRule(wand_, state_.fill_mode == kWinding ? NonZeroRule : EvenOddRule);
  }
  else
    DrawSetFillColorString(wand_, "none");
  if (stroke && (state_.pen.style & 0x0F) != kNullPen)
  {
    const PixelPacket color = ColorOf(state_.pen.color);
    DrawSetStrokeColor(wand_, &color);
    // A pen of width 0 is one device pixel wide whatever the scale.
    DrawSetStrokeWidth(wand_, std::max(1.0, MapLength(state_.pen.width)));
  }
  else
    DrawSetStrokeColorString(wand_, "none");
}

void Player::Shape(std::span<const PointInfo> points, bool closed, bool bezier)
{
  if (points.size() < 2 || Draw(BoxArea(points)) == nullptr)
    return;
  DrawPushGraphicContext(wand_);
  SetPaint(closed, true);
  DrawPathStart(wand_);
  DrawPathMoveToAbsolute(wand_, points[0].x, points[0].y);
  if (bezier)
    for (std::size_t i = 1; i + 2 < points.size(); i += 3)
      DrawPathCurveToAbsolute(wand_, points[i].x, points[i].y, points[i + 1].x, points[i + 1].y,
                              points[i + 2].x, points[i + 2].y);
  else
    for (std::size_t i = 1; i < points.size(); i++)
      DrawPathLineToAbsolute(wand_, points[i].x, points[i].y);
  if (closed)
    DrawPathClose(wand_);
  DrawPathFinish(wand_);
  DrawPopGraphicContext(wand_);
}

// UTF-16 text as UTF-8; unpaired surrogates become U+FFFD.
std::string UTF16ToUTF8(std::span<const unsigned char> bytes)
{
  std::string text;
  auto put = [&text](std::uint32_t c)
  {
    if (c < 0x80)
      text += static_cast<char>(c);
    else if (c < 0x800)
    {
      text += static_cast<char>(0xC0 | c >> 6);
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
    else if (c < 0x10000)
    {
      text += static_cast<char>(0xE0 | c >> 12);
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
    else
    {
      text += static_cast<char>(0xF0 | c >> 18);
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  const std::size_t count = bytes.size() / 2;
  for (std::size_t i = 0; i < count; i++)
  {
    std::uint32_t c = bytes[2 * i] | bytes[2 * i + 1] << 8;
    if (c == 0)
      break;
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < count)
    {
      const std::uint32_t low = bytes[2 * i + 2] | bytes[2 * i + 3] << 8;
      if (low >= 0xDC00 && low < 0xE000)
      {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i++;
      }
      else
        c = 0xFFFD;
    }
    else if (c >= 0xD800 && c < 0xE000)
      c = 0xFFFD;
    put(c);
  }
  return text;
}

// Code-page text as UTF-8, reading its bytes as Latin-1.
std::string Latin1ToUTF8(std::span<const unsigned char> bytes)
{
  std::string text;
  for (const unsigned char c : bytes)
  {
    if (c == 0)
      break;
    if (c < 0x80)
      text += static_cast<char>(c);
    else
    {
      text += static_cast<char>(0xC0 | c >> 6);
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

// EMR_EXTTEXTOUTA/W: bounds (16), graphics mode, x and y scale (12), then the
// text record: reference point, character count, string offset (from the
// record's start), options, rectangle and spacing offset.
void Player::Text(std::span<const unsigned char> record, bool wide)
{
  constexpr std::size_t kTextRecord = 36;
  if (record.size() < kTextRecord + 40)
    return;
  const double x = S32(record, kTextRecord);
  const double y = S32(record, kTextRecord + 4);
  const std::uint64_t count = U32(record, kTextRecord + 8);
  const std::uint64_t offset = U32(record, kTextRecord + 12);
  const std::uint64_t bytes = count * (wide ? 2 : 1);
  if (offset > record.size() || bytes > record.size() - offset || count == 0)
    return;
  const std::string text = wide ? UTF16ToUTF8(record.subspan(offset, bytes))
                                : Latin1ToUTF8(record.subspan(offset, bytes));
  if (text.empty())
    return;
  const bool use_position = (state_.text_align & 1) != 0; // TA_UPDATECP
  const PointInfo point = use_position ? Map(state_.position.x, state_.position.y) : Map(x, y);
  const double size = std::max(1.0, MapLength(state_.font.height == 0 ? 12 : state_.font.height));
  if (Draw(std::min(size * size * static_cast<double>(text.size()), CanvasArea())) == nullptr)
    return;
  DrawPushGraphicContext(wand_);
  const PixelPacket color = ColorOf(state_.text_color);
  DrawSetStrokeColorString(wand_, "none");
  DrawSetFillColor(wand_, &color);
  if (!state_.font.face.empty())
    DrawSetFontFamily(wand_, state_.font.face.c_str());
  DrawSetFontWeight(wand_, state_.font.weight > 0 ? state_.font.weight : 400);
  DrawSetFontStyle(wand_, state_.font.italic ? ItalicStyle : NormalStyle);
  DrawSetFontSize(wand_, size);
  if (state_.background_mode == kOpaque)
  {
    const PixelPacket under = ColorOf(state_.background_color);
    DrawSetTextUnderColor(wand_, &under);
  }
  DrawTranslate(wand_, point.x, point.y);
  if (state_.font.escapement != 0)
    DrawRotate(wand_, -state_.font.escapement / 10.0);
  double baseline = 0.0;
  const std::uint32_t vertical = state_.text_align & kAlignVertical;
  if (vertical == 0)
    baseline = size * kAscentShare;
  else if (vertical == kAlignBottom)
    baseline = -size * (1.0 - kAscentShare);
  double shift = 0.0;
  const std::uint32_t horizontal = state_.text_align & kAlignHorizontal;
  if (horizontal == kAlignCenter || horizontal == kAlignRight)
  {
    DrawInfoPtr measure(CloneDrawInfo(nullptr, nullptr));
    if (!state_.font.face.empty())
      (void)CloneString(&measure->family, state_.font.face.c_str());
    measure->weight = static_cast<unsigned long>(state_.font.weight > 0 ? state_.font.weight : 400);
    measure->style = state_.font.italic ? ItalicStyle : NormalStyle;
    measure->pointsize = size;
    TypeMetric metrics;
    if (CloneString(&measure->text, text.c_str()) &&
        GetTypeMetrics(image_, measure.get(), &metrics))
      shift = horizontal == kAlignCenter ? -metrics.width / 2.0 : -metrics.width;
  }
  DrawAnnotation(wand_, shift, baseline, text.c_str());
  DrawPopGraphicContext(wand_);
}

void Player::Select(std::uint32_t handle)
{
  if ((handle & kStockObject) != 0)
  {
    const std::uint32_t stock = handle & ~kStockObject;
    static constexpr std::uint32_t kBrushColors[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040,
                                                     0x000000};
    if (stock <= 4)
      state_.brush = Brush{0, kBrushColors[stock]};
    else if (stock == 5)
      state_.brush = Brush{kNullBrush, 0};
    else if (stock == 6)
      state_.pen = Pen{0, 0.0, 0xFFFFFF};
    else if (stock == 7)
      state_.pen = Pen{0, 0.0, 0x000000};
    else if (stock == 8)
      state_.pen = Pen{kNullPen, 0.0, 0};
    else if (stock >= 10 && stock <= 17)
      state_.font = Font{};
    return;
  }
  const auto found = objects_.find(handle);
  if (found == objects_.end())
    return;
  const Object &object = found->second;
  if (object.kind == Object::PenObject)
    state_.pen = object.pen;
  else if (object.kind == Object::BrushObject)
    state_.brush = object.brush;
  else
    state_.font = object.font;
}

// Points of a poly record: bounds (16), count, then 8-byte or 4-byte points.
std::vector<PointInfo> ReadPoints(std::span<const unsigned char> record, std::size_t at,
                                  std::uint64_t count, bool small)
{
  std::vector<PointInfo> points;
  const std::uint64_t size = small ? 4 : 8;
  if (at > record.size() || count > (record.size() - at) / size)
    return points;
  points.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; i++)
  {
    const std::size_t p = at + static_cast<std::size_t>(i * size);
    if (small)
      points.push_back(
          PointInfo{static_cast<double>(S16(record, p)), static_cast<double>(S16(record, p + 2))});
    else
      points.push_back(
          PointInfo{static_cast<double>(S32(record, p)), static_cast<double>(S32(record, p + 4))});
  }
  return points;
}

// Plays one record; false when it is of a kind not played (or too short).
bool Player::Handle(std::uint32_t type, std::span<const unsigned char> record)
{
  const std::size_t size = record.size();
  auto need = [size](std::size_t bytes) { return size >= bytes; };
  switch (type)
  {
  case EMR_HEADER:
  case EMR_SETBRUSHORGEX:
  case EMR_SETMAPPERFLAGS:
  case EMR_SETSTRETCHBLTMODE:
  case EMR_SETMITERLIMIT:
  case EMR_GDICOMMENT:
  case EMR_SETICMMODE:
  case EMR_SETLAYOUT:
  case EMR_SETROP2:
    return true; // nothing to draw or nothing that changes a drawing
  case EMR_SETWINDOWEXTEX:
  case EMR_SETVIEWPORTEXTEX:
  {
    if (!need(16))
      return false;
    const double width = S32(record, 8);
    const double height = S32(record, 12);
    // An extent of 0 would divide by zero: such a record is ignored.
    if (width == 0 || height == 0)
      return true;
    if (type == EMR_SETWINDOWEXTEX)
    {
      state_.window_width = width;
      state_.window_height = height;
    }
    else
    {
      state_.viewport_width = width;
      state_.viewport_height = height;
    }
    return true;
  }
  case EMR_SETWINDOWORGEX:
  case EMR_SETVIEWPORTORGEX:
    if (!need(16))
      return false;
    if (type == EMR_SETWINDOWORGEX)
    {
      state_.window_x = S32(record, 8);
      state_.window_y = S32(record, 12);
    }
    else
    {
      state_.viewport_x = S32(record, 8);
      state_.viewport_y = S32(record, 12);
    }
    return true;
  case EMR_SETMAPMODE:
  case EMR_SETBKMODE:
  case EMR_SETPOLYFILLMODE:
  case EMR_SETTEXTALIGN:
  case EMR_SETTEXTCOLOR:
  case EMR_SETBKCOLOR:
  {
    if (!need(12))
      return false;
    const std::uint32_t value = U32(record, 8);
    if (type == EMR_SETMAPMODE)
      state_.map_mode = value;
    else if (type == EMR_SETBKMODE)
      state_.background_mode = value;
    else if (type == EMR_SETPOLYFILLMODE)
      state_.fill_mode = value;
    else if (type == EMR_SETTEXTALIGN)
      state_.text_align = value;
    else if (type == EMR_SETTEXTCOLOR)
      state_.text_color = value;
    else
      state_.background_color = value;
    return true;
  }
  case EMR_SAVEDC:
    if (saved_.size() < kMaxSavedStates)
      saved_.push_back(state_);
    return true;
  case EMR_RESTOREDC:
  {
    if (!need(12))
      return false;
    // A negative count goes back that many saves; anything else is ignored.
    const std::int32_t relative = S32(record, 8);
    if (relative < 0 &&
        static_cast<std::uint64_t>(-static_cast<std::int64_t>(relative)) <= saved_.size())
    {
      saved_.resize(saved_.size() + static_cast<std::size_t>(relative) + 1);
      state_ = saved_.back();
      saved_.pop_back();
    }
    return true;
  }
  case EMR_MOVETOEX:
  case EMR_LINETO:
  {
    if (!need(16))
      return false;
    const PointInfo to{static_cast<double>(S32(record, 8)), static_cast<double>(S32(record, 12))};
    if (type == EMR_LINETO)
    {
      const PointInfo line[] = {Map(state_.position.x, state_.position.y), Map(to.x, to.y)};
      Shape(line, false, false);
    }
    state_.position = to;
    return true;
  }
  case EMR_RECTANGLE:
  case EMR_ELLIPSE:
  case EMR_ROUNDRECT:
  {
    if (!need(type == EMR_ROUNDRECT ? 32 : 24))
      return false;
    const PointInfo a = Map(S32(record, 8), S32(record, 12));
    const PointInfo b = Map(S32(record, 16), S32(record, 20));
    // An opaque rectangle over the whole canvas hides all drawn before it.
    if (type == EMR_RECTANGLE && state_.brush.style != kNullBrush && std::min(a.x, b.x) <= 0.0 &&
        std::min(a.y, b.y) <= 0.0 && std::max(a.x, b.x) >= static_cast<double>(image_->columns) &&
        std::max(a.y, b.y) >= static_cast<double>(image_->rows))
      last_cover_ = record_offset_;
    const PointInfo corners[] = {a, b};
    if (Draw(BoxArea(corners)) == nullptr)
      return true;
    DrawPushGraphicContext(wand_);
    SetPaint(true, true);
    if (type == EMR_RECTANGLE)
      DrawRectangle(wand_, a.x, a.y, b.x, b.y);
    else if (type == EMR_ELLIPSE)
      DrawEllipse(wand_, (a.x + b.x) / 2, (a.y + b.y) / 2, std::fabs(b.x - a.x) / 2,
                  std::fabs(b.y - a.y) / 2, 0, 360);
    else
      DrawRoundRectangle(wand_, a.x, a.y, b.x, b.y,
                         std::fabs(S32(record, 24) * LogicalScaleX() * scale_x_) / 2,
                         std::fabs(S32(record, 28) * LogicalScaleY() * scale_y_) / 2);
    DrawPopGraphicContext(wand_);
    return true;
  }
  case EMR_POLYBEZIER:
  case EMR_POLYGON:
  case EMR_POLYLINE:
  case EMR_POLYBEZIERTO:
  case EMR_POLYLINETO:
  case EMR_POLYBEZIER16:
  case EMR_POLYGON16:
  case EMR_POLYLINE16:
  case EMR_POLYBEZIERTO16:
  case EMR_POLYLINETO16:
  {
    if (!need(28))
      return false;
    const bool small = type >= EMR_POLYBEZIER16;
    const std::uint32_t kind = small ? type - EMR_POLYBEZIER16 + EMR_POLYBEZIER : type;
    const std::vector<PointInfo> logical = ReadPoints(record, 28, U32(record, 24), small);
    if (logical.empty())
      return true;
    std::vector<PointInfo> points;
    // The "to" forms start at the current position and move it to their end.
    const bool from_position = kind == EMR_POLYBEZIERTO || kind == EMR_POLYLINETO;
    if (from_position)
      points.push_back(Map(state_.position.x, state_.position.y));
    for (const PointInfo &p : logical)
      points.push_back(Map(p.x, p.y));
    if (from_position)
      state_.position = logical.back();
    Shape(points, kind == EMR_POLYGON, kind == EMR_POLYBEZIER || kind == EMR_POLYBEZIERTO);
    return true;
  }
  case EMR_POLYPOLYLINE:
  case EMR_POLYPOLYGON:
  case EMR_POLYPOLYLINE16:
  case EMR_POLYPOLYGON16:
  {
    if (!need(32))
      return false;
    const bool small = type >= EMR_POLYPOLYLINE16;
    const bool closed = type == EMR_POLYPOLYGON || type == EMR_POLYPOLYGON16;
    const std::uint64_t polygons = U32(record, 24);
    const std::uint64_t total = U32(record, 28);
    if (polygons > (size - 32) / 4)
      return false;
    const std::vector<PointInfo> logical =
        ReadPoints(record, 32 + static_cast<std::size_t>(polygons) * 4, total, small);
    if (logical.size() != total)
      return false;
    std::vector<PointInfo> mapped;
    mapped.reserve(logical.size());
    for (const PointInfo &p : logical)
      mapped.push_back(Map(p.x, p.y));
    if (Draw(BoxArea(mapped)) == nullptr)
      return true;
    std::size_t at = 0;
    DrawPushGraphicContext(wand_);
    SetPaint(closed, true);
    DrawPathStart(wand_);
    for (std::uint64_t i = 0; i < polygons; i++)
    {
      const std::uint64_t count = U32(record, 32 + static_cast<std::size_t>(i) * 4);
      if (count > logical.size() - at)
        break;
      if (count >= 2)
      {
        DrawPathMoveToAbsolute(wand_, mapped[at].x, mapped[at].y);
        for (std::uint64_t j = 1; j < count; j++)
        {
          const PointInfo &p = mapped[at + static_cast<std::size_t>(j)];
          DrawPathLineToAbsolute(wand_, p.x, p.y);
        }
        if (closed)
          DrawPathClose(wand_);
      }
      at += static_cast<std::size_t>(count);
    }
    DrawPathFinish(wand_);
    DrawPopGraphicContext(wand_);
    return true;
  }
  case EMR_CREATEPEN:
  {
    if (!need(28))
      return false;
    Object object{Object::PenObject, {}, {}, {}};
    object.pen = Pen{U32(record, 12), static_cast<double>(S32(record, 16)), U32(record, 24)};
    objects_[U32(record, 8)] = object;
    return true;
  }
  case EMR_EXTCREATEPEN:
  {
    if (!need(44))
      return false;
    Object object{Object::PenObject, {}, {}, {}};
    object.pen = Pen{U32(record, 28), static_cast<double>(U32(record, 32)), U32(record, 40)};
    if (U32(record, 36) == kNullBrush)
      object.pen.style = kNullPen;
    objects_[U32(record, 8)] = object;
    return true;
  }
  case EMR_CREATEBRUSHINDIRECT:
  {
    if (!need(24))
      return false;
    Object object{Object::BrushObject, {}, {}, {}};
    // Hatched brushes are drawn in their colour.
    object.brush = Brush{U32(record, 12) == kNullBrush ? kNullBrush : 0, U32(record, 16)};
    objects_[U32(record, 8)] = object;
    return true;
  }
  case EMR_EXTCREATEFONTINDIRECTW:
  {
    // Handle, then LOGFONTW: height, width, escapement, orientation, weight,
    // eight bytes of flags, 32 UTF-16 characters of face name.
    if (!need(12 + 28 + 64))
      return false;
    Object object{Object::FontObject, {}, {}, {}};
    object.font.height = S32(record, 12);
    object.font.escapement = S32(record, 20);
    object.font.weight = S32(record, 28);
    object.font.italic = record[32] != 0;
    object.font.face = UTF16ToUTF8(record.subspan(40, 64));
    objects_[U32(record, 8)] = object;
    return true;
  }
  case EMR_SELECTOBJECT:
    if (!need(12))
      return false;
    Select(U32(record, 8));
    return true;
  case EMR_DELETEOBJECT:
    if (!need(12))
      return false;
    objects_.erase(U32(record, 8));
    return true;
  case EMR_EXTTEXTOUTA:
  case EMR_EXTTEXTOUTW:
    Text(record, type == EMR_EXTTEXTOUTW);
    return true;
  default:
    return false;
  }
}

bool Player::Play(std::span<const unsigned char> data, std::set<std::uint32_t> *skipped)
{
  std::size_t offset = 0;
  // Every record is at least 8 bytes and its size a multiple of 4; the walk
  // ends at the end-of-file record, at the end of the data or at the first
  // record whose size does not fit.
  while (data.size() - offset >= 8)
  {
    const std::uint32_t type = U32(data, offset);
    const std::uint64_t size = U32(data, offset + 4);
    if (size < 8 || size % 4 != 0 || size > data.size() - offset)
      break;
    if (type == EMR_EOF)
      break;
    record_offset_ = offset;
    if (!Handle(type, data.subspan(offset, static_cast<std::size_t>(size))))
      skipped->insert(type);
    offset += static_cast<std::size_t>(size);
    if ((pending_area_ >= CanvasArea() / 4 || pending_records_ >= kBatchRecords) && !Flush())
      return false;
    if (CheckTimeLimit(&image_->exception, image_->filename))
    {
      Discard();
      return true;
    }
  }
  return Flush();
}
} // namespace

bool ReadEMFHeader(std::span<const unsigned char> data, EMFHeader *header)
{
  if (data.size() < kHeaderSize || U32(data, 0) != EMR_HEADER || U32(data, 40) != kSignature)
    return false;
  const std::uint32_t size = U32(data, 4);
  if (size < kHeaderSize || size > data.size())
    return false;
  header->header_size = size;
  header->frame_left = S32(data, 24);
  header->frame_top = S32(data, 28);
  header->frame_right = S32(data, 32);
  header->frame_bottom = S32(data, 36);
  header->device_width = S32(data, 72);
  header->device_height = S32(data, 76);
  header->millimetres_width = S32(data, 80);
  header->millimetres_height = S32(data, 84);
  // Differences in 64 bits: the frame's corners may lie anywhere in 32 bits.
  const std::int64_t frame_width =
      static_cast<std::int64_t>(header->frame_right) - header->frame_left;
  const std::int64_t frame_height =
      static_cast<std::int64_t>(header->frame_bottom) - header->frame_top;
  return frame_width > 0 && frame_height > 0 && frame_width <= INT32_MAX &&
         frame_height <= INT32_MAX && header->device_width > 0 && header->device_height > 0 &&
         header->millimetres_width > 0 && header->millimetres_height > 0;
}

bool PlayEMFRecords(std::span<const unsigned char> data, const EMFHeader &header, Image *image,
                    std::string *skipped)
{
  DrawInfoPtr draw_info(CloneDrawInfo(nullptr, nullptr));
  if (draw_info == nullptr)
    return false;
  // A first walk over the records, drawing nothing, finds the last opaque
  // fill of the whole canvas; the records before it then only set state.
  std::set<std::uint32_t> unplayed;
  std::size_t first_drawn = 0;
  {
    Player scout(header, image, draw_info.get(), SIZE_MAX);
    (void)scout.Play(data, &unplayed);
    first_drawn = scout.LastCoveringFill();
  }
  if (image->exception.severity == ResourceLimitError)
    return true;
  unplayed.clear();
  Player player(header, image, draw_info.get(), first_drawn);
  if (!player.Play(data, &unplayed))
    return false;
  // Each batch left its own drawing in the image's attribute: the picture's
  // drawing is all of them.
  if (!player.Drawing().empty())
  {
    (void)SetImageAttribute(image, "[QVG]", nullptr);
    (void)SetImageAttribute(image, "[QVG]", player.Drawing().c_str());
  }
  for (const std::uint32_t type : unplayed)
  {
    if (!skipped->empty())
      *skipped += ' ';
    *skipped += "EMR " + std::to_string(type);
  }
  return true;
}
