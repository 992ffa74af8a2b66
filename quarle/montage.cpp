// Montage: thumbnails of a sequence laid out as a grid on one or more pages.
#include "quarle/montage.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "quarle/annotate.h"
#include "quarle/attribute.h"
#include "quarle/cache.h"
#include "quarle/composite.h"
#include "quarle/read_write.h"
#include "quarle/decorate.h"
#include "quarle/draw.h"
#include "quarle/color_noise.h"
#include "quarle/handles.h"
#include "quarle/path.h"
#include "quarle/image_utility.h"
#include "quarle/list.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"
#include "quarle/resize.h"
#include "quarle/translate.h"
#include "quarle/utility.h"

namespace
{
constexpr const char *kMontageFailure = "UnableToCreateImageMontage";

// The number of lines of a text: one more than its line feeds.
unsigned long CountLines(const char *text)
{
  // An empty text has one line, and a trailing line feed opens another: "a\n" counts two.
  unsigned long lines = 1;
  for (const char *p = text; *p != '\0'; p++)
    if (*p == '\n')
      lines++;
  return lines;
}

// The text still belongs to the image and goes away with it, which is why PlaceMontageTile copies
// it. Null means that there is no label.
const char *LabelOf(const Image *image)
{
  const ImageAttribute *attribute = GetImageAttribute(image, "label");
  return attribute != nullptr && attribute->value != nullptr ? attribute->value : nullptr;
}

struct DrawInfoDestroyer
{
  void operator()(DrawInfo *draw_info) const { DestroyDrawInfo(draw_info); }
};
using DrawInfoOwner = std::unique_ptr<DrawInfo, DrawInfoDestroyer>;

// Darkens the shadow right of and below a tile placed at (x, y) with the
// given size; the run widths are those of the tile's position.
void DrawShadow(Image *page, long x, long y, unsigned long columns, unsigned long rows, long width,
                long height)
{
  // PlaceMontageTile passes the tile's offset inside its cell as width and height. The shadow is
  // at most 4 pixels wide, and a side with an offset of zero or less gets none, which is how
  // framed tiles, placed at 0, go without one.
  const long right = std::min<long>(width, 4);
  const long below = std::min<long>(height, 4);
  // j is the distance from the tile's edge. The last argument runs from -25 at j = 0 to -13 at j =
  // 3, so the shadow is darkest next to the tile and fades outwards.
  auto darken = [](PixelPacket *q, long j)
  { ModulatePixel(0.0, 0.0, 4.0 * static_cast<double>(j) - 25.0, &q->red, &q->green, &q->blue); };
  // This strip starts 4 rows below the tile's top and ends with its last row; the strip below
  // starts 4 columns in and runs 4 columns past the right edge, so no pixel is darkened twice.
  // Comparing r + 4 with rows in signed numbers leaves nothing to do for a tile under 5 rows.
  if (right > 0)
    for (long r = 0; r + 4 < static_cast<long>(rows); r++)
    {
      PixelPacket *q = GetImagePixels(page, x + static_cast<long>(columns), y + r + 4,
                                      static_cast<unsigned long>(right), 1);
      if (q == nullptr)
        return;
      for (long j = 0; j < right; j++)
        darken(q + j, j);
      if (!SyncImagePixels(page))
        return;
    }
  for (long l = 0; l < below; l++)
  {
    PixelPacket *q = GetImagePixels(page, x + 4, y + static_cast<long>(rows) + l, columns, 1);
    if (q == nullptr)
      return;
    for (unsigned long i = 0; i < columns; i++)
      darken(q + i, l);
    if (!SyncImagePixels(page))
      return;
  }
}
} // namespace

void GetMontageInfo(const ImageInfo *image_info, MontageInfo *montage_info)
{
  // Clears whatever the record held without freeing it, so montage_info must not own texts at this
  // point. CloneMontageInfo passes a raw block.
  std::memset(static_cast<void *>(montage_info), 0, sizeof(*montage_info));
  // LayOutMontageTiles reads +4+3 as the spacing at each side of a tile, and "6x4" as the grid, in
  // place of the square one it would otherwise choose.
  montage_info->geometry = AllocateString("120x120+4+3>");
  montage_info->tile = AllocateString("6x4");
  if (image_info->font != nullptr)
    montage_info->font = AllocateString(image_info->font);
  montage_info->pointsize = image_info->pointsize;
  montage_info->fill = PixelPacket{0, 0, 0, FullyOpaque};
  montage_info->stroke = PixelPacket{0, 0, 0, FullyTransparent};
  montage_info->background_color = image_info->background_color;
  montage_info->border_color = image_info->border_color;
  montage_info->matte_color = image_info->matte_color;
  montage_info->gravity = CenterGravity;
  CopyFixedText(montage_info->filename, image_info->filename);
  montage_info->signature = QuarleSignature;
}

MontageInfo *CloneMontageInfo(const ImageInfo *image_info, const MontageInfo *montage_info)
{
  auto *clone = static_cast<MontageInfo *>(AcquireMemory(sizeof(MontageInfo)));
  if (clone == nullptr)
    QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed",
                     "UnableToAllocateMontageInfo");
  ImageInfoPtr defaults;
  if (image_info == nullptr)
    defaults.reset(CloneImageInfo(nullptr));
  GetMontageInfo(image_info != nullptr ? image_info : defaults.get(), clone);
  if (montage_info == nullptr)
    return clone;
  // Texts set in the source replace those from GetMontageInfo; a null geometry, tile or font
  // leaves the default in the clone. A default is released before its field is overwritten, or it
  // would leak.
  const std::pair<char **, const char *> texts[] = {
      {&clone->geometry, montage_info->geometry}, {&clone->tile, montage_info->tile},
      {&clone->title, montage_info->title},       {&clone->frame, montage_info->frame},
      {&clone->texture, montage_info->texture},   {&clone->font, montage_info->font}};
  for (const auto &[field, text] : texts)
    if (text != nullptr)
    {
      ReleaseMemory(field);
      *field = AllocateString(text);
    }
  // Plain values are copied unconditionally, so a zero in the source overrides the default, unlike
  // a null text.
  clone->pointsize = montage_info->pointsize;
  clone->border_width = montage_info->border_width;
  clone->shadow = montage_info->shadow;
  clone->fill = montage_info->fill;
  clone->stroke = montage_info->stroke;
  clone->background_color = montage_info->background_color;
  clone->border_color = montage_info->border_color;
  clone->matte_color = montage_info->matte_color;
  clone->gravity = montage_info->gravity;
  CopyFixedText(clone->filename, montage_info->filename);
  return clone;
}

// Frees the record as well as its texts, so it fits records from CloneMontageInfo; one on the
// stack or inside another object must not be passed.
void DestroyMontageInfo(MontageInfo *montage_info)
{
  if (montage_info == nullptr)
    return;
  for (char **text : {&montage_info->geometry, &montage_info->tile, &montage_info->title,
                      &montage_info->frame, &montage_info->texture, &montage_info->font})
    ReleaseMemory(text);
  montage_info->signature = 0;
  ReleaseMemory(&montage_info);
}

// Has the shape qsort wants: both arguments are addresses of Image pointers, not of images. The
// numbers are compared rather than subtracted, so distant scene numbers cannot overflow the
// result.
int SceneCompare(const void *a, const void *b)
{
  const Image *first = *static_cast<const Image *const *>(a);
  const Image *second = *static_cast<const Image *const *>(b);
  if (first->scene == second->scene)
    return 0;
  return first->scene < second->scene ? -1 : 1;
}

namespace
{
// The grid and the tile geometry of a montage, and the text measures that the
// rows of tiles leave room for.
struct MontageLayout
{
  unsigned long tiles_per_row = 1, tiles_per_column = 1;
  unsigned long border_width = 0;
  unsigned long tile_width = 0, tile_height = 0;
  long tile_x = 0, tile_y = 0;
  // Set when the geometry gives no size and no offset: every tile keeps its
  // own size.
  bool concatenate = false;
  FrameInfo frame_info{};
  unsigned long bevel_width = 0;
  // Ascent and descent of the label font.
  double a = 0.0, d = 0.0;
  long title_offset = 0;
  double label_height = 0.0;
  long shadow_extra = 0;

  // The height of a row of tiles whose tallest cell is height rows high.
  long RowAdvance(unsigned long height) const
  {
    // With tiles 120 high, no border, tile_y 3 and no label or shadow, a row takes 126 pixels; a
    // shadow makes it 130. The fraction of label_height is cut off once, after the sum.
    return static_cast<long>(label_height +
                             static_cast<double>(height + 2 * border_width + 2 * tile_y) +
                             static_cast<double>(shadow_extra));
  }
};

// The text settings of a montage: the draw settings of titles and labels,
// the texture and the translated title.
struct MontageText
{
  ImageInfoPtr image_info;
  DrawInfoOwner draw_info;
  ImageListPtr texture;
  std::unique_ptr<char, void (*)(char *)> title{nullptr, [](char *text) { ReleaseMemory(&text); }};
};

// Makes the thumbnails of every image, in scene order when every image has
// a scene number; false (with the reason in exception) when one fails or the
// progress hook stops the work.
bool MakeMontageThumbnails(const Image *images, const MontageInfo *montage_info,
                           unsigned long number_images, std::vector<ImagePtr> *thumbnails,
                           ExceptionInfo *exception)
{
  // The array is a heap block of its own holding pointers to the caller's images, so each way out
  // of the function after this has to release the block but not the images.
  Image **array = ImageListToArray(images, exception);
  if (array == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", kMontageFailure);
    return false;
  }
  for (unsigned long i = 0; i < number_images; i++)
  {
    Image *image = array[i];
    Image *thumbnail;
    {
      // The pause is meant for the resize alone. Its scope must close before ReportProgress below,
      // which would otherwise find no hook and miss a request to stop.
      ProgressPause pause;
      RectangleInfo size;
      (void)ParseSizeGeometry(image, montage_info->geometry, &size);
      thumbnail = image->filter != UndefinedFilter
                      ? ZoomImage(image, size.width, size.height, exception)
                      : ThumbnailImage(image, size.width, size.height, exception);
    }
    if (thumbnail == nullptr)
    {
      ReleaseMemory(&array);
      return false;
    }
    thumbnails->emplace_back(thumbnail);
    if (!ReportProgress("Tile/Image", static_cast<std::int64_t>(i), number_images, exception))
    {
      ReleaseMemory(&array);
      return false;
    }
  }
  ReleaseMemory(&array);
  // Scene 0 counts as unnumbered. Scenes 3, 1, 2 are put in the order 1, 2, 3, but 3, 0, 2 stay in
  // list order; the stable sort also keeps images of equal scene as they were listed.
  if (std::all_of(thumbnails->begin(), thumbnails->end(),
                  [](const ImagePtr &image) { return image->scene != 0; }))
    std::stable_sort(thumbnails->begin(), thumbnails->end(),
                     [](const ImagePtr &a, const ImagePtr &b)
                     {
                       const Image *pa = a.get(), *pb = b.get();
                       return SceneCompare(&pa, &pb) < 0;
                     });
  return true;
}

// The grid (square by default, as the tile text says otherwise), the tile
// size and spacing, and the frame; false when the tile text gives a zero
// dimension.
bool LayOutMontageTiles(const MontageInfo *montage_info, const std::vector<ImagePtr> &thumbnails,
                        MontageLayout *layout, ExceptionInfo *exception)
{
  const unsigned long number_images = thumbnails.size();
  if (number_images > 1)
  {
    // Finds the smallest square that holds all images, but not below 2 x 2: five images give f =
    // 3.
    unsigned long f = 2;
    while (f * f < number_images)
      f++;
    layout->tiles_per_row = layout->tiles_per_column = f;
  }
  if (montage_info->tile != nullptr)
  {
    long x = 0, y = 0;
    // As many rows as images is the starting value, so a tile text that leaves the height unset
    // gets all images on one page.
    layout->tiles_per_column = number_images;
    (void)GetGeometry(montage_info->tile, &x, &y, &layout->tiles_per_row,
                      &layout->tiles_per_column);
    // A zero here would lead to a division by zero in MontageImageList, and a zero tiles_per_row
    // would keep the row loop of SetUpMontagePage from advancing.
    if (layout->tiles_per_row == 0 || layout->tiles_per_column == 0)
    {
      ThrowException(exception, OptionError, "GeometryDimensionsAreZero", kMontageFailure);
      return false;
    }
  }
  // The tile geometry: size, and the spacing around each tile.
  layout->border_width = montage_info->border_width;
  layout->tile_width = thumbnails[0]->columns;
  layout->tile_height = thumbnails[0]->rows;
  // The border width is the spacing unless the geometry gives offsets. The concatenate test below
  // therefore needs either a zero border or explicit offsets such as "+0+0".
  layout->tile_x = static_cast<long>(layout->border_width);
  layout->tile_y = static_cast<long>(layout->border_width);
  if (montage_info->geometry != nullptr)
  {
    const unsigned int flags = GetGeometry(montage_info->geometry, &layout->tile_x, &layout->tile_y,
                                           &layout->tile_width, &layout->tile_height);
    layout->concatenate =
        layout->tile_x == 0 && layout->tile_y == 0 && (flags & (WidthValue | HeightValue)) == 0;
  }
  if (montage_info->frame != nullptr)
  {
    FrameInfo &frame_info = layout->frame_info;
    unsigned long width = layout->tile_width, height = layout->tile_height;
    long x = 0, y = 0;
    // The exclamation mark asks for the frame size as written, without fitting it to the
    // proportions of the tile.
    const std::string frame = std::string(montage_info->frame) + "!";
    const unsigned int flags = ParseMetaGeometry(frame.c_str(), &x, &y, &width, &height);
    if ((flags & HeightValue) == 0)
      height = width;
    // Capped before the narrowing cast, which could otherwise turn a huge size negative.
    frame_info.width = static_cast<std::int32_t>(std::min<unsigned long>(width, 0x7fffffff));
    frame_info.height = static_cast<std::int32_t>(std::min<unsigned long>(height, 0x7fffffff));
    frame_info.outer_bevel = (flags & YValue) != 0 ? static_cast<std::int32_t>(x)
                                                   : static_cast<std::int32_t>(width / 4 + 1);
    frame_info.inner_bevel =
        (flags & XValue) != 0 ? static_cast<std::int32_t>(y) : frame_info.outer_bevel;
    frame_info.x = frame_info.width;
    frame_info.y = frame_info.height;
    // Negative bevels are raised to 0 first, as the unsigned cast would make them huge. A result
    // of 0 keeps PlaceMontageTile from calling FrameImage.
    layout->bevel_width = static_cast<unsigned long>(
        std::max<std::int32_t>(0, std::max(frame_info.inner_bevel, frame_info.outer_bevel)));
    layout->border_width =
        static_cast<unsigned long>(std::max(frame_info.width, frame_info.height));
  }
  // Grows the tile to the largest thumbnail, so each one fits its cell. PlaceMontageTile relies on
  // it: it subtracts the thumbnail's unsigned size from the cell's, which would wrap if the cell
  // were smaller.
  for (const ImagePtr &thumbnail : thumbnails)
  {
    layout->tile_width = std::max(layout->tile_width, thumbnail->columns);
    layout->tile_height = std::max(layout->tile_height, thumbnail->rows);
  }
  return true;
}

// Text settings, the texture and the title, and the room that the title and
// the labels take in the layout.
void PrepareMontageText(const MontageInfo *montage_info, const std::vector<ImagePtr> &thumbnails,
                        MontageLayout *layout, MontageText *text, ExceptionInfo *exception)
{
  // This function needs tile_y from LayOutMontageTiles and all thumbnails still in place, since it
  // reads their labels. It must run before the first RowAdvance, which uses the label and shadow
  // room set here.
  text->image_info.reset(CloneImageInfo(nullptr));
  ImageInfo *image_info = text->image_info.get();
  image_info->background_color = montage_info->background_color;
  image_info->border_color = montage_info->border_color;
  text->draw_info.reset(CloneDrawInfo(image_info, nullptr));
  DrawInfo *draw_info = text->draw_info.get();
  (void)CloneString(&draw_info->font, montage_info->font);
  draw_info->pointsize = montage_info->pointsize;
  draw_info->gravity = NorthGravity;
  draw_info->stroke = montage_info->stroke;
  draw_info->fill = montage_info->fill;
  (void)CloneString(&draw_info->text, "");
  TypeMetric metrics{};
  // Without metrics the ascent and descent are 0: labels still get 4 rows per line, and the title
  // just twice tile_y.
  if (!GetTypeMetrics(thumbnails[0].get(), draw_info, &metrics))
    metrics = TypeMetric{};
  const double a = metrics.ascent, d = metrics.descent;
  layout->a = a;
  layout->d = d;
  if (montage_info->texture != nullptr)
  {
    ImageInfoPtr texture_info(CloneImageInfo(image_info));
    if (CopyFileName(texture_info->filename, montage_info->texture, exception))
      text->texture.reset(ReadImage(texture_info.get(), exception));
  }
  if (montage_info->title != nullptr)
    text->title.reset(TranslateText(image_info, thumbnails[0].get(), montage_info->title));
  // Titles are drawn at twice the label size, so a line is about 2 * (a - d) high and gets double
  // that. With a = 10, d = -3, tile_y = 3 and one line, this is 13 * 4 + 6 = 58 rows.
  layout->title_offset =
      text->title != nullptr
          ? static_cast<long>(static_cast<double>(CountLines(text->title.get())) * (a - d) * 4.0 +
                              2.0 * static_cast<double>(layout->tile_y))
          : 0;
  // The label with the most lines sets the room for every row on every page. With a = 10 and d =
  // -3, two lines take 17 * 2 = 34 rows.
  unsigned long max_lines = 0;
  for (const ImagePtr &thumbnail : thumbnails)
    if (const char *label = LabelOf(thumbnail.get()); label != nullptr)
      max_lines = std::max(max_lines, CountLines(label));
  layout->label_height = (a - d + 4.0) * static_cast<double>(max_lines);
  layout->shadow_extra = montage_info->shadow ? 4 : 0;
}

// Sizes a page for the count tiles from first on, clears it to the
// background, and records its tile geometry and directory; false when its
// pixels cannot be had.
bool SetUpMontagePage(Image *page, const MontageInfo *montage_info, const MontageLayout &layout,
                      const MontageText &text, const std::vector<ImagePtr> &thumbnails,
                      unsigned long first, unsigned long count, ExceptionInfo *exception)
{
  // The page size: the widest row, and every row's height.
  unsigned long page_width = 0;
  long page_height = layout.title_offset;
  for (unsigned long row_start = 0; row_start < count; row_start += layout.tiles_per_row)
  {
    unsigned long row_width = 0, row_height = 0;
    for (unsigned long i = row_start; i < std::min(count, row_start + layout.tiles_per_row); i++)
    {
      const Image *thumbnail = thumbnails[first + i].get();
      // Must match the step by which MontageImageList moves x_offset, or tiles would run past the
      // page. A tile of 120 with no border and tile_x 4 takes 128, six of them 768.
      row_width += (layout.concatenate ? thumbnail->columns : layout.tile_width) +
                   2 * (layout.border_width + static_cast<unsigned long>(layout.tile_x));
      row_height = std::max(row_height, thumbnail->rows);
    }
    page_width = std::max(page_width, row_width);
    page_height += layout.RowAdvance(layout.concatenate ? row_height : layout.tile_height);
  }
  CopyFixedText(page->filename, montage_info->filename);
  page->columns = page_width;
  page->rows = static_cast<unsigned long>(std::max<long>(page_height, 1));
  page->background_color = montage_info->background_color;
  if (!SetImage(page, FullyOpaque))
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", kMontageFailure);
    return false;
  }
  char geometry[MaxTextSize];
  // Records the cell size and where the grid begins: tiles of 120x120 with spacing 4 and 3, no
  // border, labels or shadow, and a title of 58 rows give 128x126+0+58.
  FormatString(geometry, "%ldx%ld%+ld%+ld",
               static_cast<long>(2 * layout.border_width + layout.tile_width) + 2 * layout.tile_x,
               layout.RowAdvance(layout.tile_height), 0L, layout.title_offset);
  (void)CloneString(&page->montage, geometry);
  std::string directory;
  for (unsigned long i = 0; i < count; i++)
  {
    directory += thumbnails[first + i]->filename;
    directory += '\n';
  }
  (void)CloneString(&page->directory, directory.c_str());
  // Painted before the title and the tiles, so that it lies beneath them.
  if (text.texture != nullptr)
  {
    ProgressPause pause;
    (void)TextureImage(page, text.texture.get());
  }
  if (text.title != nullptr)
  {
    // A copy, because doubling the point size in the shared settings would enlarge the labels, and
    // the title once more on each later page.
    DrawInfoOwner title_info(CloneDrawInfo(text.image_info.get(), text.draw_info.get()));
    (void)CloneString(&title_info->text, text.title.get());
    title_info->pointsize *= 2.0;
    const double a = layout.a, d = layout.d;
    FormatString(geometry, "%lux%lu%+ld%+ld", page->columns,
                 static_cast<unsigned long>(2 * (a - d)), 0L,
                 static_cast<long>((a - d) + a + static_cast<double>(layout.tile_y) + 4));
    (void)CloneString(&title_info->geometry, geometry);
    // The title was expanded once above: what the expansion put in (a
    // label or comment from a file) is drawn as it stands.
    (void)AnnotateImageText(page, title_info.get(), AnnotateTextMode::Verbatim);
  }
  return true;
}

// Writes a tile's label of label_lines lines below its cell, whose top left
// corner is at (x_offset, y_offset); the tile is width x height as placed.
void DrawMontageLabel(Image *page, const MontageInfo *montage_info, const MontageLayout &layout,
                      const MontageText &text, const char *label, unsigned long label_lines,
                      unsigned long tile_columns, unsigned long width, unsigned long height,
                      long x_offset, long y_offset)
{
  const double a = layout.a, d = layout.d;
  const long border = static_cast<long>(layout.border_width);
  // A framed tile has its label inside the frame, 2 rows below the cell area. Without a frame the
  // label goes below the full tile height and the shadow, so the labels of a row line up.
  const long y = montage_info->frame != nullptr
                     ? y_offset + static_cast<long>(height) + 2
                     : y_offset + static_cast<long>(layout.tile_height) + layout.shadow_extra;
  const unsigned long label_width =
      (montage_info->frame != nullptr ? tile_columns : width) - 2 * layout.border_width;
  char geometry[MaxTextSize];
  FormatString(geometry, "%lux%lu%+ld%+ld", label_width,
               label_lines * static_cast<unsigned long>(a - d + 4), border + x_offset,
               y + border + static_cast<long>(a - d));
  DrawInfoOwner label_info(CloneDrawInfo(text.image_info.get(), text.draw_info.get()));
  (void)CloneString(&label_info->text, label);
  (void)CloneString(&label_info->geometry, geometry);
  // The label attribute is expanded when a caller sets it, or came from the
  // file's own data: either way it is drawn as it stands.
  (void)AnnotateImageText(page, label_info.get(), AnnotateTextMode::Verbatim);
}

// Places one thumbnail in its width x height cell at (x_offset, y_offset):
// border or frame, gravity, shadow and label. False (with the reason in
// exception) when the thumbnail cannot be copied.
bool PlaceMontageTile(Image *page, const Image *thumbnail, const MontageInfo *montage_info,
                      const MontageLayout &layout, const MontageText &text, unsigned long width,
                      unsigned long height, long x_offset, long y_offset, ExceptionInfo *exception)
{
  ImagePtr image(CloneImage(thumbnail, 0, 0, true, exception));
  if (image == nullptr)
    return false;
  const double a = layout.a, d = layout.d;
  const long border = static_cast<long>(layout.border_width);
  // The label is kept apart from the tile, which the border and the frame
  // below replace.
  const char *tile_label = LabelOf(image.get());
  const std::string label_text = tile_label != nullptr ? tile_label : "";
  const char *label = tile_label != nullptr ? label_text.c_str() : nullptr;
  // An empty label counts as one line and still enlarges the frame; a missing label gives 0.
  const unsigned long label_lines = label != nullptr ? CountLines(label) : 0;
  if (layout.border_width != 0)
  {
    RectangleInfo border_info{};
    border_info.width = layout.border_width;
    border_info.height = layout.border_width;
    if (montage_info->frame != nullptr)
    {
      // Rounded down: a tile an odd number of pixels smaller than its cell
      // must still fit inside the frame, which fills the odd pixel with its
      // matte.
      border_info.width = (width - image->columns) / 2;
      border_info.height = (height - image->rows) / 2;
    }
    image->border_color = montage_info->border_color;
    // When the border cannot be made, the tile goes on without it and the function can still
    // answer true.
    if (Image *bordered = BorderImage(image.get(), &border_info, exception))
      image.reset(bordered);
  }
  // The placement of the tile in its width x height cell.
  Image cell{};
  // This blank image just carries a size and a gravity to ParseGravityGeometry. The tile's own
  // gravity wins over the montage's, unless it is ForgetGravity.
  cell.columns = width;
  cell.rows = height;
  cell.gravity = image->gravity != ForgetGravity ? image->gravity : montage_info->gravity;
  char geometry[MaxTextSize];
  FormatString(geometry, "%lux%lu+0+0", image->columns, image->rows);
  RectangleInfo placed{};
  (void)ParseGravityGeometry(&cell, geometry, &placed);
  // placed is relative to the cell inside the border. With border 5, a tile of 100 is 110 wide
  // once bordered; centred in a cell of 120 it is placed at 5, so position_x is 10 and another 10
  // remain at the right of the 130 wide slot.
  long position_x = border + placed.x, position_y = border + placed.y;
  if (montage_info->frame != nullptr && layout.bevel_width != 0)
  {
    // Copied since the frame's size depends on this tile's label: a cell of 120 with frame width 6
    // gives 132 columns, and the height grows by the label's lines so that the frame surrounds the
    // text.
    FrameInfo tile_frame = layout.frame_info;
    tile_frame.width = static_cast<std::int32_t>(width) + 2 * layout.frame_info.width;
    tile_frame.height = static_cast<std::int32_t>(height) + 2 * layout.frame_info.height +
                        static_cast<std::int32_t>(label_lines != 0 ? label_lines * (a - d + 4) : 0);
    image->matte_color = montage_info->matte_color;
    if (Image *framed = FrameImage(image.get(), &tile_frame, exception))
      image.reset(framed);
    position_x = 0;
    position_y = 0;
  }
  // Such an image leaves its place on the page empty, without shadow or label. The answer is still
  // true, so the caller moves on to the next position.
  if (LocaleCompare(image->format, "NULL") == 0)
    return true;
  (void)CompositeImage(page, image->compose, image.get(), x_offset + position_x,
                       y_offset + position_y);
  if (montage_info->shadow)
    DrawShadow(page, x_offset + position_x, y_offset + position_y, image->columns, image->rows,
               position_x, position_y);
  if (label != nullptr)
    DrawMontageLabel(page, montage_info, layout, text, label, label_lines, image->columns, width,
                     height, x_offset, y_offset);
  return true;
}
} // namespace

Image *MontageImageList(const Image *images, const MontageInfo *montage_info,
                        ExceptionInfo *exception)
{
  if (images == nullptr || montage_info == nullptr)
  {
    ThrowException(exception, OptionError, "NoImagesDefined", kMontageFailure);
    return nullptr;
  }
  const unsigned long number_images = GetImageListLength(images);
  std::vector<ImagePtr> thumbnails;
  if (!MakeMontageThumbnails(images, montage_info, number_images, &thumbnails, exception))
    return nullptr;
  MontageLayout layout;
  if (!LayOutMontageTiles(montage_info, thumbnails, &layout, exception))
    return nullptr;
  MontageText text;
  PrepareMontageText(montage_info, thumbnails, &layout, &text, exception);
  const unsigned long tiles_per_page = layout.tiles_per_row * layout.tiles_per_column;
  // Rounds up: with 24 tiles per page, 24 images give 23 / 24 + 1 = 1 page and 25 give 2.
  const unsigned long pages = (number_images - 1) / tiles_per_page + 1;
  const long border = static_cast<long>(layout.border_width);

  Image *montage = AllocateImage(text.image_info.get());
  montage->scene = 1;
  // Owns the whole chain, as later pages are linked behind the first; an early return frees all of
  // them.
  ImageListPtr owner(montage);
  Image *page = montage;
  unsigned long next_tile = 0;
  for (unsigned long page_index = 0; page_index < pages; page_index++)
  {
    const unsigned long first = next_tile;
    const unsigned long count = std::min(tiles_per_page, number_images - first);
    if (!SetUpMontagePage(page, montage_info, layout, text, thumbnails, first, count, exception))
      return nullptr;
    long x_offset = layout.tile_x, y_offset = layout.title_offset + layout.tile_y;
    unsigned long row_height = 0, in_row = 0;
    bool stopped = false;
    for (unsigned long i = 0; i < count && !stopped; i++)
    {
      // Taken out of the vector, so each thumbnail is freed at the end of its turn.
      // SetUpMontagePage has to run first, as the page's entries are null afterwards.
      ImagePtr thumbnail(std::move(thumbnails[first + i]));
      next_tile++;
      const unsigned long width = layout.concatenate ? thumbnail->columns : layout.tile_width;
      // When concatenating, the cell height is that of the tallest tile so far in the row. At the
      // last tile of a row this is the full height, which is what RowAdvance needs below.
      row_height = std::max(row_height, thumbnail->rows);
      const unsigned long height = layout.concatenate ? row_height : layout.tile_height;
      if (!PlaceMontageTile(page, thumbnail.get(), montage_info, layout, text, width, height,
                            x_offset, y_offset, exception))
        return nullptr;
      x_offset += static_cast<long>(width) + 2 * (layout.tile_x + border);
      if (++in_row == layout.tiles_per_row)
      {
        x_offset = layout.tile_x;
        y_offset += layout.RowAdvance(height);
        row_height = 0;
        in_row = 0;
      }
      // A stop leaves the remaining tiles and pages out, but the pages so far are returned, with
      // the cancellation noted in exception. A stop during MakeMontageThumbnails gives null
      // instead.
      if (!ReportProgress("Montage/Image", static_cast<std::int64_t>(next_tile), number_images,
                          exception))
        stopped = true;
    }
    if (stopped)
      break;
    if (page_index + 1 < pages)
    {
      AllocateNextImage(text.image_info.get(), page);
      if (page->next == nullptr)
      {
        ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", kMontageFailure);
        return nullptr;
      }
      page = page->next;
    }
  }
  // Hands the chain to the caller; without the release, owner would free the pages here.
  return owner.release();
}
