// Windows metafile reader: libwmf parses and plays the records, our device
// layer (coders/wmf_device.cpp) turns them into a drawing, and the drawing is
// rendered onto a canvas sized from the picture's bounding box. The font
// layer here maps a metafile's logical fonts to installed faces, else to
// PostScript-style names drawn by the installed faces that serve them.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/text_image.h"
#include "coders/wmf_device.h"
#include "coders/wmf_reader.h"
#include "quarle/annotate.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/log.h"
#include "quarle/monitor.h"
#include "quarle/resource.h"
#include "quarle/type.h"
#include "quarle/utility.h"

namespace
{
constexpr const char *kModule = "WMF";
#define LogWMF(...) LogEvent(CoderEvent, kModule, "unknown", __LINE__, __VA_ARGS__)

constexpr const char *kParsingText = "  Parsing vectors...  ";
// Option flags of wmf_api_create: the device layer comes from the options'
// function, and non-fatal errors are ignored.
constexpr unsigned long kWMFOptions = WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL;
// Canvas sizes past this are refused before any conversion to an integer.
constexpr double kMaxCanvasSize = 2147483647.0;

int ReadWMFBlob(void *context)
{
  return ReadBlobByte(static_cast<Image *>(context));
}

// libwmf treats -1 as a failed seek and anything else as success.
int SeekWMFBlob(void *context, long position)
{
  return SeekBlob(static_cast<Image *>(context), static_cast<SignedSize>(position), SEEK_SET) < 0
             ? -1
             : 0;
}

long TellWMFBlob(void *context)
{
  return static_cast<long>(TellBlob(static_cast<Image *>(context)));
}

// True when a resource limit refused part of the work, most often the
// Ghostscript runs of text in a font that no installed face serves: the read
// fails then rather than going on with the rest of the records.
bool LimitReached(const Image *image)
{
  return image->exception.severity == ResourceLimitError;
}

// Answers 1 (libwmf stops playing) when the progress monitor asks to stop, a
// resource limit has been reached or the time limit has passed (recorded
// then as "TimeLimitExceeded").
int ReportWMFStatus(void *context, float fraction)
{
  auto *image = static_cast<Image *>(context);
  if (LimitReached(image) || CheckTimeLimit(&image->exception, image->filename))
    return 1;
  const auto offset = static_cast<std::int64_t>(std::floor(fraction * 100.0));
  return ReportProgress(kParsingText, offset, 100, &image->exception) ? 0 : 1;
}

// The weight a font's full name suggests (100 to 900).
unsigned long util_font_weight(const char *name)
{
  auto has = [name](const char *word) { return std::strstr(name, word) != nullptr; };
  if (has("Normal") || has("Regular"))
    return 400;
  if (has("Bold"))
  {
    if (has("Extra") || has("Ultra"))
      return 800;
    if (has("Semi") || has("Demi"))
      return 600;
    return 700;
  }
  if (has("Light"))
    return has("Extra") || has("Ultra") ? 200 : 300;
  if (has("Heavy") || has("Black"))
    return 900;
  if (has("Thin"))
    return 100;
  return 400;
}

struct FamilyRow
{
  const char *face;
  const char *family;
};
constexpr FamilyRow kFamilyRows[] = {
    {"Arial", "Helvetica"},     {"Courier", "Courier"}, {"Fixed", "Courier"},
    {"Helvetica", "Helvetica"}, {"Sans", "Helvetica"},  {"Sym", "Symbol"},
    {"Terminal", "Courier"},    {"Times", "Times"},     {"Wingdings", "Symbol"}};

struct StyleRow
{
  const char *key;
  const char *names[4]; // normal, italic, bold, bold italic
};
constexpr StyleRow kStyleRows[] = {
    {"Courier", {"Courier", "Courier-Oblique", "Courier-Bold", "Courier-BoldOblique"}},
    {"Helvetica", {"Helvetica", "Helvetica-Oblique", "Helvetica-Bold", "Helvetica-BoldOblique"}},
    {"Modern", {"Courier", "Courier-Oblique", "Courier-Bold", "Courier-BoldOblique"}},
    {"Monotype Corsiva", {"Courier", "Courier-Oblique", "Courier-Bold", "Courier-BoldOblique"}},
    {"News Gothic", {"Helvetica", "Helvetica-Oblique", "Helvetica-Bold", "Helvetica-BoldOblique"}},
    {"Symbol", {"Symbol", "Symbol", "Symbol", "Symbol"}},
    {"System", {"Courier", "Courier-Oblique", "Courier-Bold", "Courier-BoldOblique"}},
    {"Times", {"Times-Roman", "Times-Italic", "Times-Bold", "Times-BoldItalic"}}};

// The installed outline families that serve the standard PostScript
// families glyph for glyph (the faces Ghostscript itself draws them with):
// text in them is drawn by FreeType, without a Ghostscript run per line.
constexpr FamilyRow kOutlineRows[] = {{"Courier", "Nimbus Mono PS"},
                                      {"Helvetica", "Nimbus Sans"},
                                      {"Symbol", "Standard Symbols PS"},
                                      {"Times", "Nimbus Roman"}};

// The name of the face of the family closest to the weight and slant, or null
// when no face of the family has the slant asked for. Upright text takes an
// upright face before a slanted one.
const char *ClosestFace(const TypeInfo *type_info, const char *family, unsigned long wanted,
                        bool italic)
{
  const char *chosen = nullptr;
  unsigned long best_rank = 0;
  for (const TypeInfo *p = type_info; p != nullptr; p = p->next)
  {
    if (p->family == nullptr || p->name == nullptr || LocaleCompare(p->family, family) != 0)
      continue;
    const char *full = p->fullname != nullptr ? p->fullname : "";
    const bool slanted = std::strstr(full, "Italic") != nullptr ||
                         std::strstr(full, "Oblique") != nullptr || p->style == ItalicStyle ||
                         p->style == ObliqueStyle;
    if (italic && !slanted)
      continue;
    const unsigned long weight = util_font_weight(full);
    const unsigned long distance = weight > wanted ? weight - wanted : wanted - weight;
    if (distance >= wanted) // a candidate must be closer than weight 0
      continue;
    const unsigned long rank = distance + (!italic && slanted ? 1000 : 0);
    if (chosen == nullptr || rank < best_rank)
    {
      best_rank = rank;
      chosen = p->name;
    }
  }
  return chosen;
}

WMFRendererState *StateOf(wmfAPI *API)
{
  return GetWMFRendererState(API);
}

// Chooses the name for a logical font among the known fonts, else a
// PostScript name by the face's family, weight and slant.
void ipa_font_select(wmfAPI *API, wmfFont *font)
{
  if (font == nullptr)
    return;
  WMFFontSlot *slot = StateOf(API)->font_slot;
  font->user_data = slot;
  // Every logical font shares the one slot, and libwmf may hand back the
  // slot's previous name as a face name: copy the face before that name is
  // released.
  const std::string face_name = font->lfFaceName != nullptr ? font->lfFaceName : "";
  if (slot->name != nullptr)
    wmf_free(API, slot->name);
  slot->name = nullptr;
  WMFRendererState *state = StateOf(API);
  ScopedException exception;
  const TypeInfo *type_info = GetTypeInfo("*", &exception.record);
  if (type_info == nullptr && exception.record.severity != UndefinedException)
  {
    ThrowException(&state->image->exception, exception.record.severity, exception.record.reason,
                   exception.record.description);
    return;
  }
  const char *face = face_name.c_str();
  if (LocaleCompare(face, "Times") == 0)
    face = "Times New Roman";
  else if (LocaleCompare(face, "Courier") == 0)
    face = "Courier New";
  const unsigned long wanted = font->lfWeight == 0 ? 400 : font->lfWeight;
  const char *chosen = ClosestFace(type_info, face, wanted, font->lfItalic != 0);
  if (chosen == nullptr)
    for (const TypeInfo *p = type_info; p != nullptr; p = p->next)
      if (p->fullname != nullptr && p->name != nullptr && LocaleCompare(p->fullname, face) == 0)
      {
        chosen = p->name;
        break;
      }
  if (chosen == nullptr)
  {
    const bool bold =
        (font->lfWeight != 0 && font->lfWeight > 550) || std::strstr(face, "Bold") != nullptr ||
        std::strstr(face, "Heavy") != nullptr || std::strstr(face, "Black") != nullptr;
    const bool italic = font->lfItalic != 0 || std::strstr(face, "Italic") != nullptr ||
                        std::strstr(face, "Oblique") != nullptr;
    const char *family = "Times";
    for (const FamilyRow &row : kFamilyRows)
      if (LocaleCompare(face, row.face) == 0)
        family = row.family;
    for (const StyleRow &row : kStyleRows)
      if (LocaleNCompare(row.key, family, std::strlen(row.key)) == 0)
        chosen = row.names[(bold ? 2 : 0) + (italic ? 1 : 0)];
    // The installed face of the PostScript font, where there is one.
    for (const FamilyRow &row : kOutlineRows)
      if (chosen != nullptr && LocaleNCompare(row.face, chosen, std::strlen(row.face)) == 0)
        if (const char *installed = ClosestFace(type_info, row.family, bold ? 700 : 400, italic))
          chosen = installed;
  }
  if (chosen != nullptr)
    slot->name = wmf_strdup(API, chosen);
}

// The width of the text in points at a 1-point font: measured at 12 points
// on a 72 dots-per-inch canvas, then divided by 12.
float ipa_font_stringwidth(wmfAPI *API, wmfFont *font, char *text)
{
  if (font == nullptr || text == nullptr)
    return 0.0F;
  const auto *slot = static_cast<const WMFFontSlot *>(font->user_data);
  TypeMetric metrics;
  if (!MeasureWMFText(StateOf(API), slot != nullptr ? slot->name : nullptr, 12.0, text, &metrics))
    return 0.0F;
  return static_cast<float>(metrics.width / 12.0);
}

// Installs the font layer. libwmf's own font record keeps its user data,
// which wmf_api_destroy releases as its own; only the two callbacks change.
void ipa_font_init(wmfAPI *API)
{
  API->fonts = nullptr;
  auto *font_data = static_cast<wmfFontData *>(API->font_data);
  if (font_data == nullptr)
  {
    font_data = static_cast<wmfFontData *>(wmf_calloc(API, 1, sizeof(wmfFontData)));
    if (API->err != wmf_E_None || font_data == nullptr)
      return;
    API->font_data = font_data;
  }
  font_data->map = ipa_font_select;
  font_data->stringwidth = ipa_font_stringwidth;
  StateOf(API)->font_slot = static_cast<WMFFontSlot *>(wmf_calloc(API, 1, sizeof(WMFFontSlot)));
}

// The libwmf handle, destroyed on every path out of the decoder.
struct WMFDestroyer
{
  void operator()(wmfAPI *API) const { (void)wmf_api_destroy(API); }
};
using WMFHandle = std::unique_ptr<wmfAPI, WMFDestroyer>;

Image *FailWMF(ExceptionInfo *exception, ExceptionType severity, const char *reason, Image *image,
               WMFHandle *handle)
{
  handle->reset();
  LogWMF("leave ReadWMFImage()");
  return FailReader(exception, severity, reason, image);
}

// The failure protocol for a limit the image's own record names.
Image *FailAtLimit(ExceptionInfo *exception, Image *image, WMFHandle *handle)
{
  handle->reset();
  PassImageException(exception, image);
  LogWMF("leave ReadWMFImage()");
  return AbortReader(image);
}

Image *ReadWMFImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  LogWMF("enter ReadWMFImage()");
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
  {
    LogWMF("  OpenBlob failed");
    LogWMF("leave ReadWMFImage()");
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  }
  return ReadWMFFromBlob(image_info, image, exception);
}

const FormatRow format_rows[] = {
    {.tag = "WMF",
     .description = "Windows Meta File",
     .decoder = ReadWMFImage,
     .seekable_stream = true,
     .blob_support = true},
};
} // namespace

Image *ReadWMFFromBlob(const ImageInfo *image_info, Image *image, ExceptionInfo *exception)
{
  // Every text record measured and drawn for this picture counts against one
  // bound of Ghostscript runs.
  const PostScriptTextScope postscript_runs;
  wmfAPI_Options options{};
  options.function = InitializeWMFRenderer;
  wmfAPI *API = nullptr;
  const wmf_error_t created = wmf_api_create(&API, kWMFOptions, &options);
  WMFHandle handle(API);
  if (created != wmf_E_None || API == nullptr || API->device_data == nullptr)
  {
    LogWMF("  wmf_api_create failed");
    return FailWMF(exception, DelegateError, "UnableToInitializeWMFLibrary", image, &handle);
  }
  wmf_status_function(API, image, ReportWMFStatus);
  WMFRendererState *state = StateOf(API);
  state->image = image;
  state->image_info = image_info;
  ipa_font_init(API);
  if (API->err != wmf_E_None || state->font_slot == nullptr)
    return FailWMF(exception, ResourceLimitError, "MemoryAllocationFailed", image, &handle);
  if (wmf_bbuf_input(API, ReadWMFBlob, SeekWMFBlob, TellWMFBlob, image) != wmf_E_None)
  {
    LogWMF("  wmf_bbuf_input failed");
    return FailWMF(exception, FileOpenError, "UnableToOpenFile", image, &handle);
  }
  LogWMF("  Scanning WMF to obtain bounding box");
  wmfD_Rect box{};
  wmf_error_t status = wmf_scan(API, 0, &box);
  if (LimitReached(image))
    return FailAtLimit(exception, image, &handle);
  if (status != wmf_E_None)
  {
    LogWMF("  wmf_scan failed with wmf_error %d", static_cast<int>(status));
    return FailWMF(exception, DelegateError, "FailedToScanFile", image, &handle);
  }
  state->bounding_box = box;
  double resolution_x = 72.0, resolution_y = 72.0;
  if (image->x_resolution > 0.0)
  {
    resolution_x = image->x_resolution;
    if (image->units == PixelsPerCentimeterResolution)
      resolution_x *= 2.54;
  }
  if (image->y_resolution > 0.0)
  {
    resolution_y = image->y_resolution;
    if (image->units == PixelsPerCentimeterResolution)
      resolution_y *= 2.54;
  }
  float width = 0.0F, height = 0.0F;
  status = wmf_size(API, &width, &height);
  if (status != wmf_E_None)
  {
    LogWMF("  wmf_size failed with wmf_error %d", static_cast<int>(status));
    return FailWMF(exception, DelegateError, "FailedToComputeOutputSize", image, &handle);
  }
  const bool placeable = API->File != nullptr && API->File->placeable != 0;
  double units_per_inch;
  if (placeable)
    units_per_inch = API->File->pmh->Inch;
  else
    units_per_inch = static_cast<double>(width) * height < 1048576.0 ? 72.0 : 1440.0;
  const double bounding_width = static_cast<double>(box.BR.x) - box.TL.x;
  const double bounding_height = static_cast<double>(box.BR.y) - box.TL.y;
  // A header that gives no units per inch or a picture of no extent has no
  // size to scale to.
  if (!(units_per_inch > 0.0) || !(bounding_width > 0.0) || !(bounding_height > 0.0) ||
      !(width > 0.0F) || !(height > 0.0F))
  {
    LogWMF("  Picture has no size");
    return FailWMF(exception, DelegateError, "FailedToComputeOutputSize", image, &handle);
  }
  const double inches_x = width / units_per_inch;
  const double inches_y = height / units_per_inch;
  const double image_width = inches_x * resolution_x;
  const double image_height = inches_y * resolution_y;
  state->scale_x = image_width / bounding_width;
  state->translate_x = -box.TL.x;
  state->rotate = 0.0;
  if (std::fabs(box.BR.y) > std::fabs(box.TL.y))
  {
    state->scale_y = image_height / bounding_height;
    state->translate_y = -box.TL.y;
  }
  else
  {
    state->scale_y = -(image_height / bounding_height);
    state->translate_y = -box.BR.y;
  }
  if (IsEventLogging())
  {
    LogWMF("  Placeable metafile:          %s", placeable ? "Yes" : "No");
    LogWMF("  Size in metafile units:      %.4gx%.4g", width, height);
    LogWMF("  Metafile units/inch:         %.4g", units_per_inch);
    LogWMF("  Size in inches:              %.4gx%.4g", inches_x, inches_y);
    LogWMF("  Bounding Box:                %.4g,%.4g %.4g,%.4g", box.TL.x, box.TL.y, box.BR.x,
           box.BR.y);
    LogWMF("  Bounding width x height:     %.4gx%.4g", bounding_width, bounding_height);
    LogWMF("  Output resolution:           %.4gx%.4g", resolution_x, resolution_y);
    LogWMF("  Image size:                  %.4gx%.4g", image_width, image_height);
    LogWMF("  Bounding box scale factor:   %.4g,%.4g", state->scale_x, state->scale_y);
    LogWMF("  Translation:                 %.4g,%.4g", state->translate_x, state->translate_y);
  }
  const double columns = std::ceil(image_width);
  const double rows = std::ceil(image_height);
  if (!(columns >= 1.0 && rows >= 1.0 && columns <= kMaxCanvasSize && rows <= kMaxCanvasSize))
    return FailWMF(exception, CorruptImageError, "ImproperImageHeader", image, &handle);
  image->columns = static_cast<unsigned long>(columns);
  image->rows = static_cast<unsigned long>(rows);
  // The canvas is asked of the resource limits like any decoded raster.
  if (!CheckImageHeader(image, 0, 1, "ImproperImageHeader", exception))
  {
    handle.reset();
    LogWMF("leave ReadWMFImage()");
    return AbortReader(image);
  }
  if (image_info->ping)
  {
    handle.reset();
    LogWMF("leave ReadWMFImage()");
    return CloseReader(image);
  }
  LogWMF("  Creating canvas image with size %lux%lu", image->columns, image->rows);
  image->background_color = image_info->background_color;
  // A translucent background gives the canvas matte; the fill stops quietly at
  // a row the pixel cache refuses.
  (void)SetImage(image, FullyOpaque);
  LogWMF("  Playing WMF to prepare vectors");
  status = wmf_play(API, 0, &box);
  if (LimitReached(image))
    return FailAtLimit(exception, image, &handle);
  if (status != wmf_E_None || state->draw_wand == nullptr)
  {
    LogWMF("  Playing WMF failed with wmf_error %d", static_cast<int>(status));
    return FailWMF(exception, DelegateError, "FailedToRenderFile", image, &handle);
  }
  LogWMF("  Rendering WMF vectors");
  (void)DrawRender(state->draw_wand);
  if (LimitReached(image))
    return FailAtLimit(exception, image, &handle);
  // The batches rendered during the play left their drawings beside: the
  // picture's drawing is all of them.
  if (state->drawing != nullptr && !state->drawing->empty())
  {
    const DrawingWand *last = state->draw_wand;
    if (last->text != nullptr)
      state->drawing->append(last->text, last->length);
    (void)SetImageAttribute(image, "[QVG]", nullptr);
    (void)SetImageAttribute(image, "[QVG]", state->drawing->c_str());
  }
  handle.reset();
  CloseBlob(image);
  if (image->exception.severity != UndefinedException)
    ThrowException(exception, CoderWarning, image->exception.reason, image->exception.description);
  LogWMF("leave ReadWMFImage()");
  return image;
}

void RegisterWMFImage()
{
  RegisterFormatRows("WMF", format_rows);
}

void UnregisterWMFImage()
{
  UnregisterFormatRows(format_rows);
}
