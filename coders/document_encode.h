// What the PostScript and PDF writers share: the placement of an image on its
// page, the document comments, the Group 4 route through a temporary TIFF
// file and zlib's deflate.
#ifndef CODERS_DOCUMENT_ENCODE_H
#define CODERS_DOCUMENT_ENCODE_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "quarle/image.h"

// The default page of the non-encapsulated documents: US letter, shrinking
// only.
inline constexpr const char *LetterPageGeometry = "612x792>";

// An image placed on its page.
struct DocumentPage
{
  RectangleInfo geometry{};       // offset and size in points
  double x_scale = 0.0;           // image size in points
  double y_scale = 0.0;           //
  unsigned long text_size = 0;    // points reserved above the image for its label
  std::vector<std::string> label; // the lines of the "label" attribute
};

// The label lines longest allowed: the level-1 prolog reads each line into a
// string of 512 characters, one blank follows each line.
inline constexpr std::size_t MaxDocumentLabelLine = 510;

// Places the image: its label's height, the page geometry (the options' page,
// else a non-empty page rectangle of the image, else default_page when not
// null, else the image size) and the scale from the density (72 dots per inch
// when the options set none). The label lines are split so that none is longer
// than MaxDocumentLabelLine.
void SetDocumentPage(const ImageInfo *image_info, const Image *image, const char *default_page,
                     DocumentPage *page);

// The lines of the image's "label" attribute, split as SetDocumentPage splits
// them; none without a label.
std::vector<std::string> GetDocumentLabel(const Image *image);

// The horizontal and vertical resolution of a document: the options'
// density, else 72 dots per inch.
void GetDocumentResolution(const ImageInfo *image_info, double *x_resolution, double *y_resolution);

// The bounding box of a document: set from the first page, widened by each.
struct DocumentBounds
{
  double x1 = 0.0, y1 = 0.0, x2 = 0.0, y2 = 0.0;
  void Start(const DocumentPage &page);
  void Widen(const DocumentPage &page);
};

// Writes "%%BoundingBox:" and "%%HiResBoundingBox:" lines of the bounds.
void WriteBoundingBoxComments(Image *image, const DocumentBounds &bounds);

// What sets one PostScript writer's opening comments apart from another's.
struct DocumentComments
{
  const char *first_line; // "%!PS-Adobe-3.0 ...", with its line end
  const char *label_font; // the font a page label needs
  const char *extra_line; // written before the language level, or null
  int language_level;
  bool encapsulated; // one page: "%%Pages: 1" and no page order
};

// Writes a PostScript document's comments up to "%%EndComments": the first
// line, creator, title, date, the bounding box of the first page (or
// "(atend)" when deferred_bounds; bounds starts from the page either way),
// the label's font, the language level and the page comments.
void WriteDocumentComments(const ImageInfo *image_info, Image *image, const DocumentPage &page,
                           DocumentBounds *bounds, bool deferred_bounds,
                           const DocumentComments &comments);

// The text of a PostScript or PDF string literal: control characters dropped,
// "(", ")" and "\" escaped with a backslash, at most max_length characters
// taken from text.
std::string EscapeDocumentString(const char *text, std::size_t max_length = 1024);

// The local time as the C library's ctime writes it, without the line end.
std::string DocumentCreationDate();

// Writes the formatted text to the image's blob; false when the blob took
// fewer bytes.
bool WriteDocumentText(Image *image, const char *format, ...) __attribute__((format(printf, 2, 3)));

// How the Group 4 strips reach the blob.
enum class Group4Output
{
  Ascii85, // each strip its own Ascii85 stream ended by "~>"
  Binary   // the bytes as they are
};

// Writes the image as CCITT Group 4 data, most significant bit first: the
// image is made bilevel on a copy, written through the TIFF coder into a
// temporary file, and the file's raw strips are copied to the image's blob.
// True, or false with the reason in the image's exception record.
bool Huffman2DEncodeDocumentImage(const ImageInfo *image_info, Image *image, Group4Output output);

// Deflates length bytes with zlib at the level quality / 10 (at most 9) and
// writes the stream to the image's blob. True, or false with CoderError
// "UnableToZipCompressImage" or ResourceLimitError "MemoryAllocationFailed"
// recorded.
bool DeflateDocumentData(Image *image, std::size_t length, unsigned long quality,
                         const unsigned char *pixels);

// How the pixels of a level-2 PostScript or PDF page are laid out.
enum class DocumentShape
{
  Gray,   // one intensity per pixel (1 bit for Fax)
  Direct, // red, green, blue (CMYK: the four inks)
  Pseudo  // colormap indexes
};

// The shape for the image and compression: gray for Fax, or for a gray image
// unless the options ask for true colour; samples for DirectClass, more than
// 256 colours, CMYK or JPEG; indexes otherwise.
DocumentShape ChooseDocumentShape(const ImageInfo *image_info, Image *image,
                                  CompressionType compression);

// Copies the image as the JPEG coder writes it to the blob: one component
// when gray is set, else three (four for CMYK). True, or false with the
// reason in the image's exception record.
bool WriteDocumentJPEG(const ImageInfo *image_info, Image *image, bool gray);

// The compression of a document: the options', else the first image's.
CompressionType GetDocumentCompression(const ImageInfo *image_info, const Image *image);

// How CMYK samples are stored: PostScript pages draw them through an
// inverted Decode array, PDF pages take the inks as they are.
enum class InkSamples
{
  Inverted, // 255 - ink
  Plain     // the ink
};

// The PostScript decode filter of the pixel data WriteDocumentPixels and
// WriteDocumentSamples write with the compression: "ASCII85Decode" (None and
// Fax), "DCTDecode", "LZWDecode", "FlateDecode" (Zip), else "RunLengthDecode".
const char *DocumentFilterName(CompressionType compression);

// Puts the samples of one image row at the end of row: p holds the row's
// pixels, indexes its colormap indexes (null unless asked for).
using DocumentRowSamples = std::function<void(const PixelPacket *p, const IndexPacket *indexes,
                                              std::vector<unsigned char> *row)>;

// Writes the image's rows as samples puts them, per_pixel bytes a pixel:
// Ascii85 coded for NoCompression, else gathered in one buffer that is
// deflated (Zip), LZW coded or PackBits coded. With with_indexes set each
// row's colormap indexes are read too. Row progress is reported when progress
// is set. True, or false with the reason in the image's exception record.
bool WriteDocumentSamples(const ImageInfo *image_info, Image *image, CompressionType compression,
                          std::size_t per_pixel, bool with_indexes, bool progress,
                          const DocumentRowSamples &samples);

// Writes the pixel data of a page in the shape: Ascii85 for NoCompression,
// Group 4 strips for Fax (Ascii85 or bare), the JPEG coder's file for JPEG,
// else a buffer of samples deflated (Zip), LZW coded or PackBits coded.
// CMYK samples other than JPEG's are stored as inks says. Row progress is
// reported when progress is set. True, or false with the reason in the
// image's exception record.
bool WriteDocumentPixels(const ImageInfo *image_info, Image *image, DocumentShape shape,
                         CompressionType compression, Group4Output fax_output, InkSamples inks,
                         bool progress);

#endif
