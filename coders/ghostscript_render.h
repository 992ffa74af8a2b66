// Reading documents through Ghostscript: the document is copied to a
// temporary file while its page size is found, Ghostscript renders the pages
// into a second temporary file, and that file's frames are the pages.
#ifndef CODERS_GHOSTSCRIPT_RENDER_H
#define CODERS_GHOSTSCRIPT_RENDER_H

#include "quarle/error.h"
#include "quarle/image.h"

// What the document is, which decides how its page size is found.
enum class GhostscriptDocument
{
  PostScript,   // size comments ("%%BoundingBox:" ...); an EPT file is found by its signature
  Encapsulated, // an EPT file: header, then the PostScript section only
  PDF           // "MediaBox" entries
};

// Renders the document image_info names; the frames (format tag "PS" or
// "PDF", the input file name and the page found) or null with the reason in
// exception.
Image *ReadGhostscriptDocument(const ImageInfo *image_info, ExceptionInfo *exception,
                               GhostscriptDocument document);

// The page scan of PostScript size comments, kept from one comment to the next.
struct PostScriptPageScan
{
  double x1 = 0.0, y1 = 0.0, x2 = 0.0, y2 = 0.0;
  bool inside_document = false;
  bool largest_width_first = false; // EPT: the widest box wins, else the tallest
  unsigned long width = 0, height = 0;
  bool translated = false; // a comment gave the translation -x1, -y1
  double tx = 0.0, ty = 0.0;
};
// Examines one chunk of a PostScript document (the text from a "%" up to the
// next one).
void ScanPostScriptChunk(const char *chunk, PostScriptPageScan *scan);

// The page scan of PDF media boxes.
struct PDFPageScan
{
  double x1 = 0.0, y1 = 0.0, x2 = 0.0, y2 = 0.0;
  int count = 0;
  unsigned long width = 0, height = 0;
};
// Examines one chunk of a PDF document (the text from a "/" up to the next).
void ScanPDFChunk(const char *chunk, PDFPageScan *scan);

#endif
