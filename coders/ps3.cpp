// PostScript language level 3 writer.
#include <string>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/document_encode.h"
#include "coders/format_rows.h"
#include "coders/ps_document.h"
#include "coders/raster_common.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/compress.h"
#include "quarle/format.h"
#include "quarle/image_utility.h"
#include "quarle/list.h"
#include "quarle/base_types.h"
#include "quarle/utility.h"

namespace
{
// Every pixel as alpha and its colour samples (CMYK: opaque, the four inks
// as 255 - ink for the inverted Decode array), Ascii85 coded or compressed.
bool WriteMaskedPixels(const ImageInfo *image_info, Image *image, CompressionType compression,
                       bool progress)
{
  const bool cmyk = image->colorspace == CMYKColorspace;
  // The sample count must match what the callback appends for each pixel: a row of 100 columns is
  // 500 bytes for CMYK and 400 for RGB.
  return WriteDocumentSamples(
      image_info, image, compression, cmyk ? 5 : 4, false, progress,
      [&, cmyk](const PixelPacket *p, const IndexPacket *, std::vector<unsigned char> *row)
      {
        // Copies, out of reach of the byte stores, stay in registers.
        const unsigned long columns = image->columns;
        // Opacity is stored as transparency, so 55 becomes alpha 200. Without matte the field is
        // ignored and alpha is 255.
        const bool matte = image->matte != 0;
        // In a CMYK pixel the opacity field holds the black ink, so it cannot supply alpha as
        // well; a constant 255 takes the alpha place and keeps the layout the same for the masked
        // drawing.
        for (unsigned long x = 0; x < columns; x++)
          if (cmyk)
            row->insert(row->end(), {255, static_cast<unsigned char>(255 - p[x].red),
                                     static_cast<unsigned char>(255 - p[x].green),
                                     static_cast<unsigned char>(255 - p[x].blue),
                                     static_cast<unsigned char>(255 - p[x].opacity)});
          else
            row->insert(row->end(), {static_cast<unsigned char>(matte ? 255 - p[x].opacity : 255),
                                     p[x].red, p[x].green, p[x].blue});
      });
}

// The image dictionaries and the drawing of one page.
void WriteDrawing(Image *image, const DocumentPage &page, CompressionType compression)
{
  // The filter lines of the page body leave the data stream on the operand stack, and the first
  // line written here binds it to a name, so nothing may be pushed in between. The mask dictionary
  // has no data source of its own: with interleave type 1 its samples come from the same stream,
  // ahead of each pixel's colours.
  const bool cmyk = image->colorspace == CMYKColorspace;
  // Group 4 data are one gray bit per pixel and JPEG data have no alpha:
  // both are drawn as plain images.
  const bool fax = compression == FaxCompression;
  const bool plain = fax || compression == JPEGCompression;
  // Both dictionaries use these sizes, since interleaved mask and colour samples must cover the
  // same grid. The matrix turns the picture upright: for 640 by 480 it is [640 0 0 -480 0 480],
  // which sends the top of the unit square to row 0 and the bottom to row 480.
  const unsigned long columns = image->columns, rows = image->rows;
  (void)WriteBlobString(image, "/datastream exch def\n");
  (void)WriteBlobString(image, fax    ? "/DeviceGray setcolorspace\n"
                               : cmyk ? "/DeviceCMYK setcolorspace\n"
                                      : "/DeviceRGB setcolorspace\n");
  (void)WriteBlobString(image, "/ImageDataDictionary 8 dict def\n");
  (void)WriteBlobString(image, "ImageDataDictionary begin\n");
  (void)WriteBlobString(image, "  /ImageType 1 def\n");
  (void)WriteDocumentText(image, "  /Width %lu def\n", columns);
  (void)WriteDocumentText(image, "  /Height %lu def\n", rows);
  (void)WriteDocumentText(image, "  /BitsPerComponent %d def\n", fax ? 1 : 8);
  (void)WriteBlobString(image, "  /DataSource datastream def\n");
  (void)WriteBlobString(image, "  /MultipleDataSources false def\n");
  (void)WriteDocumentText(image, "  /ImageMatrix [ %lu 0 0 %lu neg 0 %lu ] def\n", columns, rows,
                          rows);
  (void)WriteBlobString(image, fax    ? "  /Decode [ 0 1 ] def\n"
                               : cmyk ? "  /Decode [ 1 0 1 0 1 0 1 0 ] def\n"
                                      : "  /Decode [ 0 1 0 1 0 1 ] def\n");
  (void)WriteBlobString(image, "end\n\n");
  (void)WriteBlobString(image, "/ImageMaskDictionary 8 dict def\n");
  (void)WriteBlobString(image, "ImageMaskDictionary begin\n");
  (void)WriteBlobString(image, "  /ImageType 1 def\n");
  (void)WriteDocumentText(image, "  /Width %lu def\n", columns);
  (void)WriteDocumentText(image, "  /Height %lu def\n", rows);
  (void)WriteBlobString(image, "  /BitsPerComponent 8 def\n");
  (void)WriteBlobString(image, "  /MultipleDataSources false def\n");
  (void)WriteDocumentText(image, "  /ImageMatrix [ %lu 0 0 %lu neg 0 %lu ] def\n", columns, rows,
                          rows);
  (void)WriteBlobString(image, "  /Decode [ 0 1 ] def\n");
  (void)WriteBlobString(image, "end\n\n");
  (void)WriteBlobString(image, "/MaskedImageDictionary 7 dict def\n");
  (void)WriteBlobString(image, "MaskedImageDictionary begin\n");
  (void)WriteBlobString(image, "  /ImageType 3 def\n");
  (void)WriteBlobString(image, "  /InterleaveType 1 def\n");
  (void)WriteBlobString(image, "  /MaskDict ImageMaskDictionary def\n");
  (void)WriteBlobString(image, "  /DataDict ImageDataDictionary def\n");
  (void)WriteBlobString(image, "end\n\n");
  (void)WriteBlobString(image, "gsave\n");
  (void)WriteDocumentText(image, "%ld %ld translate\n", page.geometry.x, page.geometry.y);
  (void)WriteDocumentText(image, "%g %g scale\n", page.x_scale, page.y_scale);
  // A masked image paints where the decoded mask is 0. The mask's Decode array is therefore
  // reversed just before drawing: alpha 255 decodes to 0 and is painted, alpha 0 decodes to 1 and
  // is left out. Plain images bypass the mask, though its dictionaries are defined for them too.
  if (plain)
    (void)WriteBlobString(image, "ImageDataDictionary image\n");
  else
  {
    (void)WriteBlobString(image, "ImageMaskDictionary /Decode [ 1 0 ] put\n");
    (void)WriteBlobString(image, "MaskedImageDictionary image\n");
  }
  (void)WriteBlobString(image, "grestore                    \n\n");
}
} // namespace

// Writes a level-3 PostScript document (PS3) or an encapsulated one (EPS3);
// true, or false with the reason in the image's exception record.
bool WritePS3Image(const ImageInfo *image_info, Image *image)
{
  const bool eps = LocaleCompare(image_info->format, "PS3") != 0;
  // Taken without the reduction that level 2 needs, since level 3 also has a Flate filter. The one
  // choice serves every page.
  const CompressionType compression = GetDocumentCompression(image_info, image);
  // Serves as the progress argument of WriteMaskedPixels; the fax and JPEG branches do not use it.
  const bool single = image->next == nullptr || image_info->adjoin == 0;
  const PSDocumentForm form{.comments = {eps ? "%!PS-Adobe-3.0 EPSF-3.0 Resource-ProcSet\n"
                                             : "%!PS-Adobe-3.0 Resource-ProcSet\n",
                                         "Helvetica", nullptr, 3, eps},
                            .keep_cmyk = true,
                            .userdict = false,
                            .trailers = false,
                            .trailer_bounds_pages = 1};
  // The page's data as a reusable stream, then the drawing that uses it.
  auto page_body = [&](Image *frame, const DocumentPage &page)
  {
    (void)WriteDocumentText(frame, "currentfile /%s filter\n", DocumentFilterName(compression));
    // Filters stack in the order written: data pass the filter named above, then the CCITT
    // decoder, then the reusable stream. A negative K selects Group 4 coding, and the decoder
    // needs the frame's own width to find where rows end.
    if (compression == FaxCompression)
      (void)WriteDocumentText(frame, "<< /K %s /Columns %lu /Rows %lu >> /CCITTFaxDecode filter\n",
                              "-1", frame->columns, frame->rows);
    (void)WriteBlobString(frame, "/ReusableStreamDecode filter\n");
    bool ok;
    // These branches must agree with the plain test in WriteDrawing. Fax and JPEG data carry no
    // alpha sample, while every other compression puts alpha before the colours; a new compression
    // without alpha has to be added in both places.
    if (compression == FaxCompression)
      ok = Huffman2DEncodeDocumentImage(image_info, frame, Group4Output::Ascii85);
    else if (compression == JPEGCompression)
      ok = WriteDocumentJPEG(image_info, frame, false);
    else
      ok = WriteMaskedPixels(image_info, frame, compression, single);
    // No drawing is written for a page whose data failed; WritePSFrames then closes the blob and
    // ends the document.
    if (!ok)
      return false;
    (void)WriteBlobString(frame, "\n\n");
    // Must come after the data: the reusable stream takes in its whole source when it is created,
    // so the interpreter carries on reading program text right behind the encoded bytes.
    WriteDrawing(frame, page, compression);
    // Level 2 puts showpage inside the prolog's procedure; with no prolog here, each page writes
    // its own. An encapsulated picture leaves it to the document that includes it.
    if (!eps)
      (void)WriteBlobString(frame, "  showpage\n");
    (void)WriteBlobString(frame, "%%EndData\n");
    return true;
  };
  // The null prolog becomes an empty function object, which WritePSFrames tests before calling.
  // Each page defines all the names it draws with.
  return WritePSDocument(image_info, image, form, nullptr, page_body);
}

namespace
{
// Unlike level 2, the page body has no byte count to fill in later, so the rows do not ask for a
// seekable stream.
const FormatRow format_rows[] = {
    {.tag = "EPS3",
     .description = "Adobe Level III Encapsulated PostScript",
     .encoder = WritePS3Image},
    {.tag = "PS3", .description = "Adobe Level III PostScript", .encoder = WritePS3Image},
};
} // namespace

void RegisterPS3Image()
{
  RegisterFormatRows("PS3", format_rows);
}

void UnregisterPS3Image()
{
  UnregisterFormatRows(format_rows);
}
