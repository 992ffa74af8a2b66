// The device layer libwmf plays Windows metafiles into: every drawing request
// becomes statements on a drawing context, rendered onto the canvas later.
#ifndef CODERS_WMF_DEVICE_H
#define CODERS_WMF_DEVICE_H

#include <string>

#include <libwmf/api.h>
#include <libwmf/ipa.h>

#include "quarle/annotate.h"
#include "quarle/drawing_wand.h"
#include "quarle/image.h"

// The device data of one libwmf handle.
struct WMFRendererState
{
  wmfD_Rect bounding_box; // in metafile units
  double scale_x;         // metafile units to canvas pixels
  double scale_y;
  double translate_x; // offset applied before the scale
  double translate_y;
  double rotate; // degrees
  DrawingWand *draw_wand;
  Image *image;
  const ImageInfo *image_info;
  unsigned long pattern_id;      // number of the next "brush_%lu" pattern
  int clipping;                  // a region clip's graphic context is open
  unsigned long clip_mask_id;    // number of the last "clip_%lu" clip path
  struct WMFFontSlot *font_slot; // the font layer's name slot
  // The requests are rendered in batches outside region clips, so that the
  // time limit is asked while a large picture renders.
  double pending_area;           // canvas pixels the requests since the last render may cover
  unsigned long pending_records; // requests since the last render
  std::string *drawing;          // the drawing of the batches rendered so far
};

// The name slot every logical font of a handle points to: the font name that
// was mapped last. It has the layout libwmf gives a mapped font's user data
// (a name, then a font face that stays null).
struct WMFFontSlot
{
  char *name;
  void *face;
};

// The renderer state of a handle.
inline WMFRendererState *GetWMFRendererState(wmfAPI *API)
{
  return static_cast<WMFRendererState *>(API->device_data);
}

// The device initializer handed to wmf_api_create: fills libwmf's function
// table and allocates the zeroed renderer state. On allocation failure
// libwmf's error is set.
void InitializeWMFRenderer(wmfAPI *API);

// Measures text in font_name at pointsize on the state's image; false (every
// metric 0) when the measurement fails.
bool MeasureWMFText(const WMFRendererState *state, const char *font_name, double pointsize,
                    const char *text, TypeMetric *metrics);

#endif
