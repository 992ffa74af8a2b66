// The PostScript document frame shared by the writers of levels 1, 2 and 3.
#include "coders/ps_document.h"

#include <string>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/raster_common.h"
#include "quarle/blob.h"
#include "quarle/list.h"

namespace
{
bool WritePSFrames(const ImageInfo *image_info, Image *image, const PSDocumentForm &form,
                   const PSDocumentPart &prolog, const PSDocumentPart &page_body)
{
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  const bool adjoin = image_info->adjoin != 0;
  const bool eps = form.comments.encapsulated;
  // The blob was opened through the first frame, so a failure on a later one has to go back there
  // before closing. No reason is recorded here; the step that failed is expected to have done so.
  auto fail = [&](Image *frame)
  {
    if (adjoin)
      frame = GetFirstImageInList(frame);
    CloseBlob(frame);
    return false;
  };
  DocumentBounds bounds;
  unsigned long page_number = 1;
  WriterFrameEnd end = WriterFrameEnd::Last;
  // The loop has no condition of its own: it ends by a failure or by the answer of EndWriterFrame,
  // so it always writes at least one page.
  for (unsigned long scene = 0;; scene++)
  {
    // The colourspace is settled before anything of the page is written, because the page body
    // reads it to choose its samples and flags.
    if (!(form.keep_cmyk && image->colorspace == CMYKColorspace) && !WriterColorspaceIsRGB(image))
      return fail(image);
    DocumentPage page;
    SetDocumentPage(image_info, image, eps ? nullptr : LetterPageGeometry, &page);
    // The header and prolog need the first page's geometry and label, which is why they are
    // written inside the loop and not ahead of it.
    if (page_number == 1)
    {
      WriteDocumentComments(image_info, image, page, &bounds, adjoin && image->next != nullptr,
                            form.comments);
      if (prolog && !prolog(image, page))
        return fail(image);
    }
    (void)WriteDocumentText(image, "%%%%Page:  1 %lu\n", page_number++);
    (void)WriteDocumentText(
        image, "%%%%PageBoundingBox: %ld %ld %ld %ld\n", page.geometry.x, page.geometry.y,
        page.geometry.x + static_cast<long>(page.geometry.width),
        page.geometry.y + static_cast<long>(page.geometry.height + page.text_size));
    // The box above includes the label's height: y 100, height 300 and text size 24 put its top at
    // 424. The union gathered here feeds the closing bounding box comments.
    bounds.Widen(page);
    if (!page.label.empty())
      (void)WriteBlobString(image, "%%PageResources: font Times-Roman\n");
    // One flag guards both lines, so "begin" and "end" stay paired and the dictionary stack is
    // left as it was found.
    const bool userdict = eps && form.userdict;
    if (userdict)
      (void)WriteBlobString(image, "userdict begin\n");
    if (!page_body(image, page))
      return fail(image);
    if (userdict)
      (void)WriteBlobString(image, "end\n");
    if (form.trailers)
      (void)WriteBlobString(image, "%%PageTrailer\n");
    // Takes the pointer's address because it moves on to the next frame. The answer is kept for
    // CloseWriter.
    end = EndWriterFrame(&image, adjoin, scene);
    if (end != WriterFrameEnd::Next)
      break;
  }
  if (adjoin)
    image = GetFirstImageInList(image);
  if (form.trailers)
    (void)WriteBlobString(image, "%%Trailer\n");
  // The number was advanced after each page, so it stands one above the pages written: with a
  // limit of 1, a single page leaves 2 and the comments are written.
  if (page_number > form.trailer_bounds_pages)
    WriteBoundingBoxComments(image, bounds);
  (void)WriteBlobString(image, "%%EOF\n");
  return CloseWriter(image, end);
}
} // namespace

bool WritePSDocument(const ImageInfo *image_info, Image *image, const PSDocumentForm &form,
                     const PSDocumentPart &prolog, const PSDocumentPart &page_body)
{
  // Colourspace, class and type change for writing: that happens on copies.
  Image *copies = CloneWriterFrames(image, image_info->adjoin != 0);
  if (copies == nullptr)
    return false;
  // The callee moves only its own copy of the pointer, so copies still names the first frame when
  // the list is destroyed, after success and failure alike.
  const bool status = WritePSFrames(image_info, copies, form, prolog, page_body);
  DestroyWriterFrames(copies, image);
  return status;
}

void WritePSDefaults(Image *image)
{
  (void)WriteBlobString(image, "\n%%BeginDefaults\n");
  (void)WriteBlobString(image, "%%EndDefaults\n\n");
}

namespace
{
// Writes a prolog line with every "%.1024s" replaced by the filter name.
void WriteFilterLine(Image *image, const char *line, const char *filter)
{
  std::string text(line);
  static const std::string marker = "%.1024s";
  for (std::size_t at = 0; (at = text.find(marker, at)) != std::string::npos;)
  {
    text.replace(at, marker.size(), filter);
    // Searching resumes behind the inserted name, so a name that held the marker could not loop
    // forever. A marker at 13 replaced by nine characters continues at 22.
    at += std::string(filter).size();
  }
  text += '\n';
  (void)WriteBlobString(image, text.c_str());
}
} // namespace

void WritePSProlog(const ImageInfo *image_info, Image *image, const DocumentPage &page,
                   std::span<const char *const> prolog, std::span<const char *const> epilog,
                   const char *filter, bool encapsulated)
{
  // With no filter, markers stay as they are. Either way the line is never used as a format
  // string, so its percent signs survive.
  for (const char *line : prolog)
    if (filter != nullptr)
      WriteFilterLine(image, line, filter);
    else
      (void)WriteDocumentText(image, "%s\n", line);
  // Counts down so that the first label line, which is read first, stands highest: three lines at
  // point size 12 get offsets 36, 24 and 12.
  for (std::size_t j = page.label.size(); j-- > 0;)
  {
    (void)WriteBlobString(image, "  /label 512 string def\n");
    (void)WriteBlobString(image, "  currentfile label readline pop\n");
    (void)WriteDocumentText(image, "  0 y %g add moveto label show pop\n",
                            static_cast<double>(j) * image_info->pointsize + 12.0);
  }
  for (const char *line : epilog)
    (void)WriteDocumentText(image, "%s\n", line);
  // Inside the procedure, so that each DisplayImage call ends its own page.
  if (!encapsulated)
    (void)WriteBlobString(image, "  showpage\n");
  (void)WriteBlobString(image, "} bind def\n");
  (void)WriteBlobString(image, "%%EndProlog\n");
}

void WritePSDisplayCall(const ImageInfo *image_info, Image *image, const DocumentPage &page)
{
  (void)WriteBlobString(image, "DisplayImage\n");
  (void)WriteDocumentText(image, "%ld %ld\n%g %g\n%f\n", page.geometry.x, page.geometry.y,
                          page.x_scale, page.y_scale, image_info->pointsize);
  // Written in label order, one per line, to match the readline calls that WritePSProlog put into
  // the procedure.
  for (const std::string &line : page.label)
    (void)WriteDocumentText(image, "%s \n", line.c_str());
}
