// The document frame that the PostScript writers of every language level
// share: the header comments, the prolog's page-label procedure, one page per
// frame with its comments and the trailer.
#ifndef CODERS_PS_DOCUMENT_H
#define CODERS_PS_DOCUMENT_H

#include <functional>
#include <span>

#include "coders/document_encode.h"
#include "quarle/image.h"

// How one level's document differs from the others'.
struct PSDocumentForm
{
  // The header comments (their encapsulated flag also says whether pages are
  // letter sized and whether the page body sits in userdict).
  DocumentComments comments;
  // Set when CMYK frames are written as they are; other frames are made RGB.
  bool keep_cmyk;
  // Set when an encapsulated page body runs inside "userdict begin" / "end".
  bool userdict;
  // Set when each page ends with "%%PageTrailer" and the document's trailer
  // starts with "%%Trailer".
  bool trailers;
  // The bounding box comments are repeated at the end once this many pages
  // were written.
  unsigned long trailer_bounds_pages;
};

// Writes what follows the header comments, once, before the first page; or
// a page's body. False stops the document: the reason is in the image's record.
using PSDocumentPart = std::function<bool(Image *image, const DocumentPage &page)>;

// Opens the blob and writes copies of the frames (every frame with adjoin) as
// one document in the form: the header comments and the prolog before the
// first page, then each page's comments and body; the parts are given the
// copies. True, or false with the reason in the image's record.
bool WritePSDocument(const ImageInfo *image_info, Image *image, const PSDocumentForm &form,
                     const PSDocumentPart &prolog, const PSDocumentPart &page_body);

// The empty defaults section that follows the header comments of levels 1
// and 2.
void WritePSDefaults(Image *image);

// The prolog of levels 1 and 2: the prolog lines (each "%.1024s" in them
// replaced by filter when filter is set), a line of the label procedure for
// every line of the page's label, the epilog lines, "showpage" unless the
// document is encapsulated, and the end of the procedure and of the prolog.
void WritePSProlog(const ImageInfo *image_info, Image *image, const DocumentPage &page,
                   std::span<const char *const> prolog, std::span<const char *const> epilog,
                   const char *filter, bool encapsulated);

// The call of the prolog's DisplayImage with the page's position, scale,
// point size and label lines, as levels 1 and 2 start a page's data.
void WritePSDisplayCall(const ImageInfo *image_info, Image *image, const DocumentPage &page);

#endif
