// Portable Document Format coder: writer, reader through Ghostscript.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/document_encode.h"
#include "coders/format_rows.h"
#include "coders/ghostscript_render.h"
#include "coders/raster_common.h"
#include "quarle/blob.h"
#include "quarle/compress.h"
#include "quarle/format.h"
#include "quarle/geometry.h"
#include "quarle/handles.h"
#include "quarle/list.h"
#include "quarle/resize.h"
#include "quarle/startup.h"
#include "quarle/utility.h"

namespace
{
// The "%PDF-" header line.
bool IsPDF(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  // The length test comes first so that all five compared bytes exist; a shorter buffer is simply
  // not a PDF.
  return length > 4 && LocaleNCompare(text, "%PDF-", 5) == 0;
}
} // namespace

namespace
{
Image *ReadPDFImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  return ReadGhostscriptDocument(image_info, exception, GhostscriptDocument::PDF);
}
} // namespace

namespace
{
// The objects of one page follow its base number: page, contents and its
// length, procedure set, font, image and its length, colour space, thumbnail
// and its length, colormap and its length.
constexpr unsigned long kObjectsPerPage = 12;

// The offsets of the objects, 0 for an object that is never written.
class ObjectTable
{
public:
  explicit ObjectTable(Image *image) : image_(image) {}
  // Records the object's offset and writes its "obj" line.
  void Begin(unsigned long number)
  {
    // Object numbers start at 1 and are stored at number - 1, so number must not be 0. Numbers
    // skipped on the way keep offset 0.
    if (offsets_.size() < number)
      offsets_.resize(number, 0);
    // The position is taken before the "obj" line is written, because a cross-reference entry must
    // point at the first digit of the object number.
    offsets_[number - 1] = static_cast<std::uint64_t>(TellBlob(image_));
    (void)WriteDocumentText(image_, "%lu 0 obj\n", number);
  }
  void End() { (void)WriteBlobString(image_, "endobj\n"); }
  // An object holding only a length.
  void Length(unsigned long number, std::uint64_t length)
  {
    // Stream lengths are separate objects because they are known only once the data are out. The
    // dictionary refers ahead to this number, so the writer never has to seek back to fill a
    // length in.
    Begin(number);
    (void)WriteDocumentText(image_, "%llu\n", static_cast<unsigned long long>(length));
    End();
  }
  // The cross-reference table and trailer for objects 1 to last. Objects never
  // written are free entries linked from entry 0.
  void WriteTrailer(unsigned long last)
  {
    // The table may be shorter than last when the final page has no colormap. With one such page,
    // last is 15 but the highest number begun is 13, so entries 14 and 15 are added here as
    // unwritten.
    offsets_.resize(last, 0);
    // This is the position of the "xref" keyword, which the startxref line has to give, so it is
    // read before the keyword is written.
    const SignedSize table = TellBlob(image_);
    (void)WriteBlobString(image_, "xref\n");
    (void)WriteDocumentText(image_, "0 %lu\n", last + 1);
    // Finds the next unwritten object above the given number, or 0, which closes the chain of free
    // entries. With only 14 and 15 unwritten, entry 0 points to 14, 14 to 15 and 15 back to 0.
    auto next_free = [&](unsigned long after)
    {
      for (unsigned long n = after + 1; n <= last; n++)
        if (offsets_[n - 1] == 0)
          return n;
      return 0UL;
    };
    (void)WriteDocumentText(image_, "%010lu 65535 f \n", next_free(0));
    // Readers find an entry by multiplication, so each line must be exactly 20 bytes: ten digits,
    // a space, five digits, a space, the letter, a space and the newline. The space before the
    // newline is part of that size.
    for (unsigned long n = 1; n <= last; n++)
      if (offsets_[n - 1] == 0)
        (void)WriteDocumentText(image_, "%010lu 00001 f \n", next_free(n));
      else
        (void)WriteDocumentText(image_, "%010llu 00000 n \n",
                                static_cast<unsigned long long>(offsets_[n - 1]));
    (void)WriteBlobString(image_, "trailer\n");
    (void)WriteBlobString(image_, "<<\n");
    (void)WriteDocumentText(image_, "/Size %lu\n", last + 1);
    (void)WriteDocumentText(image_, "/Info %lu 0 R\n", 1UL);
    (void)WriteDocumentText(image_, "/Root %lu 0 R\n", 2UL);
    (void)WriteBlobString(image_, ">>\n");
    (void)WriteBlobString(image_, "startxref\n");
    (void)WriteDocumentText(image_, "%lld\n", static_cast<long long>(table));
    (void)WriteBlobString(image_, "%%EOF\n");
  }

private:
  // Not owned. Every offset is read through this image, so it must stay alive as long as the table
  // does.
  Image *image_;
  // Offset 0 can stand for "not written" because the "%PDF-" header comes before the first object,
  // so no real object starts at 0.
  std::vector<std::uint64_t> offsets_;
};

// The filter entries of an image stream.
void WriteFilter(Image *image, CompressionType compression, bool cmyk, unsigned long columns,
                 unsigned long rows)
{
  // The filter named here has to describe the same coding that WriteDocumentPixels produces for
  // this compression value, or a viewer cannot decode the stream.
  switch (compression)
  {
  case NoCompression:
    (void)WriteBlobString(image, "/Filter [ /ASCII85Decode ]\n");
    break;
  // A /K of -1 selects pure two-dimensional Group 4 coding. The decoder also needs the row width,
  // as the coded data do not carry it.
  case FaxCompression:
    // The Group 4 strips are written as they are.
    (void)WriteBlobString(image, "/Filter [ /CCITTFaxDecode ]\n");
    (void)WriteDocumentText(image, "/DecodeParms [ << /K %s /Columns %lu /Rows %lu >> ]\n", "-1",
                            columns, rows);
    break;
  case JPEGCompression:
    (void)WriteBlobString(image, "/Filter [ /DCTDecode ]\n");
    // The Decode array turns each of the four inks around, so that sample 0 reads as full ink and
    // 255 as none.
    if (cmyk)
      (void)WriteBlobString(image, "/Decode [1 0 1 0 1 0 1 0]\n");
    break;
  case LZWCompression:
    (void)WriteBlobString(image, "/Filter [ /LZWDecode ]\n");
    break;
  case ZipCompression:
    (void)WriteBlobString(image, "/Filter [ /FlateDecode ]\n");
    break;
  // Any value without a case of its own is declared as run-length data.
  default:
    (void)WriteBlobString(image, "/Filter [ /RunLengthDecode ]\n");
    break;
  }
}

// The PDF date of the local time.
std::string PDFDate()
{
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[64] = "";
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. If the conversion fails, the
  // text stays empty and the document gets empty date strings.
  if (localtime_r(&now, &local) != nullptr)
    std::snprintf(text, sizeof(text), "D:%04d%02d%02d%02d%02d%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// The page text: the options' page, a non-empty page rectangle of the image,
// US letter for PDF, else the image size.
std::string PageText(const ImageInfo *image_info, const Image *image)
{
  char text[MaxTextSize];
  // The first source that applies wins. A page rectangle of 300 by 200 at 10, -5 becomes
  // "300x200+10-5"; the last case has no offset. The Letter default needs the format to be "PDF",
  // so an image written under another tag such as EPDF falls through to its own size.
  if (image_info->page != nullptr)
    CopyFixedText(text, image_info->page);
  else if (image->page.width != 0 && image->page.height != 0)
    std::snprintf(text, sizeof(text), "%lux%lu%+ld%+ld", image->page.width, image->page.height,
                  image->page.x, image->page.y);
  else if (LocaleCompare(image_info->format, "PDF") == 0)
    CopyFixedText(text, LetterPageGeometry);
  else
    std::snprintf(text, sizeof(text), "%lux%lu", image->columns, image->rows);
  return text;
}

// An image stream: dictionary, pixel data and the length object after it.
bool WriteImageStream(const ImageInfo *image_info, Image *image, ObjectTable *objects,
                      unsigned long number, bool named, DocumentShape shape,
                      const char *color_space, CompressionType compression, bool progress)
{
  // Takes two object numbers: number for the stream and number + 1 for its length. The caller must
  // keep both free.
  objects->Begin(number);
  (void)WriteBlobString(image, "<<\n");
  // Only an image drawn by the page contents needs a name. It is built from the scene number, just
  // like the name in the page's resources and in its "Do" operator, so the three must change
  // together.
  if (named)
  {
    (void)WriteBlobString(image, "/Type /XObject\n");
    (void)WriteBlobString(image, "/Subtype /Image\n");
    (void)WriteDocumentText(image, "/Name /Im%lu\n", image->scene);
  }
  WriteFilter(image, compression, image->colorspace == CMYKColorspace, image->columns, image->rows);
  (void)WriteDocumentText(image, "/Width %lu\n", image->columns);
  (void)WriteDocumentText(image, "/Height %lu\n", image->rows);
  (void)WriteDocumentText(image, "/ColorSpace %s\n", color_space);
  (void)WriteDocumentText(image, "/BitsPerComponent %d\n", compression == FaxCompression ? 1 : 8);
  (void)WriteDocumentText(image, "/Length %lu 0 R\n", number + 1);
  (void)WriteBlobString(image, ">>\n");
  (void)WriteBlobString(image, "stream\n");
  // The count starts after the newline that follows "stream" and stops before the newline ahead of
  // "endstream", so neither is part of /Length.
  const SignedSize start = TellBlob(image);
  // On failure the object is left open with no length object, so the caller has to give up the
  // whole document.
  if (!WriteDocumentPixels(image_info, image, shape, compression, Group4Output::Binary,
                           InkSamples::Plain, progress))
    return false;
  const SignedSize length = TellBlob(image) - start;
  (void)WriteBlobString(image, "\nendstream\n");
  objects->End();
  objects->Length(number + 1, static_cast<std::uint64_t>(length));
  return true;
}

// Objects 1 to 3 are the document information, the catalog and the page tree; page n, counted from
// 0, owns numbers 4 + 12n to 15 + 12n. As the numbers are fixed in advance, objects can refer to
// others that come later in the stream.
bool WritePDFFrames(const ImageInfo *image_info, Image *image)
{
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  const bool adjoin = image_info->adjoin != 0;
  // The count is needed before any page is written, because the page tree with its /Kids and
  // /Count comes first.
  const unsigned long pages = adjoin ? GetImageListLength(image) : 1;
  // Chosen once from the first image and then used for every page, even if later images carry
  // another compression.
  const CompressionType compression = GetDocumentCompression(image_info, image);
  const bool single = pages == 1;
  // The loop moves image along the list, so with adjoin this goes back to the head before closing
  // the blob. The frames themselves are not freed here; WritePDFImage does that.
  auto fail = [&](Image *frame)
  {
    if (adjoin)
      frame = GetFirstImageInList(frame);
    CloseBlob(frame);
    return false;
  };
  // The table writes through the first frame for the whole document, while the page code writes
  // through the current frame. Both must reach the same blob, or offsets and contents would no
  // longer agree.
  ObjectTable objects(image);
  (void)WriteBlobString(image, "%PDF-1.2 \n");
  const std::string date = PDFDate();
  objects.Begin(1);
  (void)WriteBlobString(image, "<<\n");
  (void)WriteDocumentText(image, "/CreationDate (%s)\n", date.c_str());
  (void)WriteDocumentText(image, "/ModDate (%s)\n", date.c_str());
  (void)WriteDocumentText(image, "/Producer (%s)\n",
                          EscapeDocumentString(GetQuarleVersion(nullptr)).c_str());
  (void)WriteBlobString(image, ">>\n");
  objects.End();
  objects.Begin(2);
  (void)WriteBlobString(image, "<<\n");
  (void)WriteBlobString(image, "/Type /Catalog\n");
  (void)WriteDocumentText(image, "/Pages %lu 0 R\n", 3UL);
  (void)WriteBlobString(image, ">>\n");
  objects.End();
  objects.Begin(3);
  (void)WriteBlobString(image, "<<\n");
  (void)WriteBlobString(image, "/Type /Pages\n");
  (void)WriteBlobString(image, "/Kids [ ");
  // These numbers must equal base + 1 of each turn of the loop below. Three pages give 4, 16 and
  // 28.
  for (unsigned long i = 0; i < pages; i++)
    (void)WriteDocumentText(image, "%lu 0 R ", 4 + i * kObjectsPerPage);
  (void)WriteBlobString(image, "]\n");
  (void)WriteDocumentText(image, "/Count %lu\n", pages);
  (void)WriteBlobString(image, ">>\n");
  objects.End();

  // The last number already used; a page's objects are counted from base + 1.
  unsigned long base = 3;
  WriterFrameEnd end = WriterFrameEnd::Last;
  for (unsigned long scene = 0;; scene++)
  {
    // CMYK images keep their four inks and are written as /DeviceCMYK. An image of another colour
    // space that does not pass as RGB ends the document.
    if (image->colorspace != CMYKColorspace && !WriterColorspaceIsRGB(image))
      return fail(image);
    const std::string page_text = PageText(image_info, image);
    // Two rectangles come from the same text: geometry places the image and gives the crop box,
    // media gives the size of the sheet. The first is parsed with the image at hand, the second
    // from the text alone.
    RectangleInfo geometry{};
    (void)ParsePageGeometry(image, page_text.c_str(), &geometry);
    RectangleInfo media{};
    (void)ParseAbsoluteGeometry(page_text.c_str(), &media);
    double x_resolution, y_resolution;
    GetDocumentResolution(image_info, &x_resolution, &y_resolution);
    // Converts pixels to points, 72 to the inch: 850 pixels at 100 per inch make 612 points. The
    // exact value goes into the drawing matrix.
    const double x_scale = static_cast<double>(geometry.width) * 72.0 / x_resolution;
    const double y_scale = static_cast<double>(geometry.height) * 72.0 / y_resolution;
    // The boxes and the label position use whole points, rounded to the nearest: 612.72 becomes
    // 613.
    geometry.width = static_cast<unsigned long>(x_scale + 0.5);
    geometry.height = static_cast<unsigned long>(y_scale + 0.5);
    const std::vector<std::string> label = GetDocumentLabel(image);
    const bool cmyk = image->colorspace == CMYKColorspace;
    // The shape decides the procedure set, the colour space and whether a colormap is written, so
    // all of these must use this one value.
    const DocumentShape shape = ChooseDocumentShape(image_info, image, compression);
    // Page.
    objects.Begin(base + 1);
    (void)WriteBlobString(image, "<<\n");
    (void)WriteBlobString(image, "/Type /Page\n");
    (void)WriteDocumentText(image, "/Parent %lu 0 R\n", 3UL);
    (void)WriteBlobString(image, "/Resources <<\n");
    (void)WriteDocumentText(image, "/Font << /F%lu %lu 0 R >>\n", image->scene, base + 5);
    (void)WriteDocumentText(image, "/XObject << /Im%lu %lu 0 R >>\n", image->scene, base + 6);
    (void)WriteDocumentText(image, "/ProcSet %lu 0 R >>\n", base + 4);
    (void)WriteDocumentText(image, "/MediaBox [0 0 %lu %lu]\n", media.width, media.height);
    (void)WriteDocumentText(image, "/CropBox [%ld %ld %ld %ld]\n", geometry.x, geometry.y,
                            geometry.x + static_cast<long>(geometry.width),
                            geometry.y + static_cast<long>(geometry.height));
    (void)WriteDocumentText(image, "/Contents %lu 0 R\n", base + 2);
    (void)WriteDocumentText(image, "/Thumb %lu 0 R\n", base + 9);
    (void)WriteBlobString(image, ">>\n");
    objects.End();
    // Contents: the label lines upward from 12 points above the image, then
    // the image.
    objects.Begin(base + 2);
    (void)WriteBlobString(image, "<<\n");
    (void)WriteDocumentText(image, "/Length %lu 0 R\n", base + 3);
    (void)WriteBlobString(image, ">>\n");
    (void)WriteBlobString(image, "stream\n");
    // The q and Q operators bracket the contents, so the scaling matrix set for the image does not
    // outlast them. That matrix stretches the image's unit square to x_scale by y_scale points.
    const SignedSize start = TellBlob(image);
    (void)WriteBlobString(image, "q\n");
    // Each line has its own BT and ET pair, which resets the text position, so Td can give
    // absolute coordinates. With a height of 792, y of 0 and a point size of 12, the first line
    // sits at 804 and the second at 816.
    for (std::size_t i = 0; i < label.size(); i++)
    {
      (void)WriteBlobString(image, "BT\n");
      (void)WriteDocumentText(image, "/F%lu %g Tf\n", image->scene, image_info->pointsize);
      (void)WriteDocumentText(image, "%ld %g Td\n", geometry.x,
                              static_cast<double>(i) * image_info->pointsize +
                                  static_cast<double>(geometry.y) +
                                  static_cast<double>(geometry.height) + 12.0);
      (void)WriteDocumentText(image, "(%s) Tj\n",
                              EscapeDocumentString(label[i].c_str(), label[i].size()).c_str());
      (void)WriteBlobString(image, "ET\n");
    }
    (void)WriteDocumentText(image, "%g 0 0 %g %ld %ld cm\n", x_scale, y_scale, geometry.x,
                            geometry.y);
    (void)WriteDocumentText(image, "/Im%lu Do\n", image->scene);
    (void)WriteBlobString(image, "Q\n");
    const SignedSize content_length = TellBlob(image) - start;
    (void)WriteBlobString(image, "endstream\n");
    objects.End();
    objects.Length(base + 3, static_cast<std::uint64_t>(content_length));
    // Procedure set and font.
    objects.Begin(base + 4);
    (void)WriteBlobString(image, shape == DocumentShape::Direct ? "[ /PDF /Text /ImageC"
                                 : shape == DocumentShape::Gray ? "[ /PDF /Text /ImageB"
                                                                : "[ /PDF /Text /ImageI");
    (void)WriteBlobString(image, " ]\n");
    objects.End();
    objects.Begin(base + 5);
    (void)WriteBlobString(image, "<<\n");
    (void)WriteBlobString(image, "/Type /Font\n");
    (void)WriteBlobString(image, "/Subtype /Type1\n");
    (void)WriteDocumentText(image, "/Name /F%lu\n", image->scene);
    (void)WriteBlobString(image, "/BaseFont /Helvetica\n");
    (void)WriteBlobString(image, "/Encoding /MacRomanEncoding\n");
    (void)WriteBlobString(image, ">>\n");
    objects.End();
    // The image, its colour space, the thumbnail and the colormap.
    const char *plain_space = cmyk                           ? "/DeviceCMYK"
                              : shape == DocumentShape::Gray ? "/DeviceGray"
                                                             : "/DeviceRGB";
    char space_reference[64];
    // The image names its colour space by reference, so its dictionary is the same whether object
    // base + 8 turns out to be a device space or an indexed one.
    std::snprintf(space_reference, sizeof(space_reference), "%lu 0 R", base + 8);
    // Uses base + 6 and base + 7. Row progress is asked for only in a one-page document; with more
    // pages the flag is false.
    if (!WriteImageStream(image_info, image, &objects, base + 6, true, shape, space_reference,
                          compression, single))
      return fail(image);
    objects.Begin(base + 8);
    // An indexed space states its highest index, not its count, so 256 colours give 255. The
    // lookup table is the colormap stream at base + 11.
    if (shape == DocumentShape::Pseudo)
      (void)WriteDocumentText(image, "[ /Indexed /DeviceRGB %u %lu 0 R ]\n", image->colors - 1,
                              base + 11);
    else
      (void)WriteDocumentText(image, "%s\n", plain_space);
    objects.End();
    // The thumbnail is resized, so it has no colormap: it takes the plain
    // colour space of its samples.
    unsigned long thumb_width = image->columns, thumb_height = image->rows;
    long thumb_x = 0, thumb_y = 0;
    (void)ParseMetaGeometry("106x106+0+0>", &thumb_x, &thumb_y, &thumb_width, &thumb_height);
    ImagePtr thumbnail(
        ResizeImage(image, thumb_width, thumb_height, TriangleFilter, 1.0, &image->exception));
    // A failed resize ends the document instead of leaving the thumbnail out. A reason already
    // recorded is kept, and the memory message is used only when there is none.
    if (thumbnail == nullptr)
    {
      ThrowException(&image->exception, ResourceLimitError,
                     image->exception.reason != nullptr ? image->exception.reason
                                                        : "MemoryAllocationFailed",
                     image->filename);
      return fail(image);
    }
    thumbnail->scene = image->scene;
    // The thumbnail's data go into the document.
    DestroyBlobInfo(thumbnail.get());
    // Sharing the document's blob makes the thumbnail's dictionary and samples land at the current
    // position, between the "obj" and "endobj" lines that the table writes through the first
    // frame.
    thumbnail->blob = ReferenceBlob(image->blob);
    // Resizing blends neighbouring colours into ones the palette may not hold, so a palette image
    // gets a direct thumbnail. Gray stays gray with one sample per pixel.
    const DocumentShape thumb_shape =
        shape == DocumentShape::Gray ? DocumentShape::Gray : DocumentShape::Direct;
    const char *thumb_space = thumb_shape == DocumentShape::Gray ? "/DeviceGray" : plain_space;
    if (!WriteImageStream(image_info, thumbnail.get(), &objects, base + 9, false, thumb_shape,
                          thumb_space, compression, false))
    {
      // The failure was recorded on the thumbnail, which is destroyed on return, so it is copied
      // to the image first.
      ThrowException(&image->exception, thumbnail->exception.severity, thumbnail->exception.reason,
                     thumbnail->exception.description);
      return fail(image);
    }
    thumbnail.reset();
    // For the other shapes, base + 11 and base + 12 are never begun and turn up as free entries in
    // the cross-reference table.
    if (shape == DocumentShape::Pseudo)
    {
      objects.Begin(base + 11);
      (void)WriteBlobString(image, "<<\n");
      // The colormap does not follow the page's compression: it is ASCII85 text when nothing is
      // compressed, and otherwise plain bytes with no filter.
      if (compression == NoCompression)
        (void)WriteBlobString(image, "/Filter [ /ASCII85Decode ]\n");
      (void)WriteDocumentText(image, "/Length %lu 0 R\n", base + 12);
      (void)WriteBlobString(image, ">>\n");
      (void)WriteBlobString(image, "stream\n");
      const SignedSize colormap_start = TellBlob(image);
      if (compression == NoCompression)
        Ascii85Initialize(image);
      // Each entry gives red, green and blue in that order, 768 bytes for 256 colours before any
      // ASCII85 coding.
      for (unsigned long i = 0; i < image->colors; i++)
        for (const Quantum sample :
             {image->colormap[i].red, image->colormap[i].green, image->colormap[i].blue})
          if (compression == NoCompression)
            Ascii85Encode(image, sample);
          else
            (void)WriteBlobByte(image, sample);
      // The encoder may still hold an incomplete group, so it is flushed before the length is
      // measured.
      if (compression == NoCompression)
        Ascii85Flush(image);
      const SignedSize colormap_length = TellBlob(image) - colormap_start;
      (void)WriteBlobString(image, "\nendstream\n");
      objects.End();
      objects.Length(base + 12, static_cast<std::uint64_t>(colormap_length));
    }
    // Moves on by the full twelve even if the colormap numbers went unused, which keeps the page
    // numbers in step with /Kids.
    base += kObjectsPerPage;
    // Takes image by address because it moves it to the next frame; the code above then runs on
    // that frame. Anything but Next leaves the loop.
    end = EndWriterFrame(&image, adjoin, scene);
    if (end != WriterFrameEnd::Next)
      break;
  }
  if (adjoin)
    image = GetFirstImageInList(image);
  // After the loop, base is the last number reserved: 15 for one page, 27 for two.
  objects.WriteTrailer(base);
  return CloseWriter(image, end);
}
} // namespace

// Writes a PDF document of one page per image (all images with adjoin);
// true, or false with the reason in the image's exception record.
bool WritePDFImage(const ImageInfo *image_info, Image *image)
{
  // Writing works on copies of the frames, which are released after success and failure alike. If
  // no copies could be made, there is nothing to release.
  Image *copies = CloneWriterFrames(image, image_info->adjoin != 0);
  if (copies == nullptr)
    return false;
  const bool status = WritePDFFrames(image_info, copies);
  DestroyWriterFrames(copies, image);
  return status;
}

namespace
{
// Both tags share one reader and one writer. Only the PDF row has a header test, so a file
// recognised by its content is taken as PDF, and EPDF has to be asked for by name.
const FormatRow format_rows[] = {
    {.tag = "EPDF",
     .description = "Encapsulated Portable Document Format",
     .decoder = ReadPDFImage,
     .encoder = WritePDFImage,
     .adjoin = false,
     .seekable_stream = true,
     .blob_support = false},
    {.tag = "PDF",
     .description = "Portable Document Format",
     .decoder = ReadPDFImage,
     .encoder = WritePDFImage,
     .magic = IsPDF,
     .seekable_stream = true,
     .blob_support = false},
};
} // namespace

// Registering and unregistering must use the same rows, so a tag added to the table needs no
// change in either function.
void RegisterPDFImage()
{
  RegisterFormatRows("PDF", format_rows);
}

void UnregisterPDFImage()
{
  UnregisterFormatRows(format_rows);
}
