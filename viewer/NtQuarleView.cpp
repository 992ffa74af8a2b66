// NtQuarle's view: opening, drawing, rotating, mirroring and clearing the image.
#include "viewer/NtQuarleView.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "objectapi/Exception.h"
#include "viewer/window/afx_dialogs.h"
#include "viewer/resource.h"

// Keeps one image and paints it, through a 32-bit bitmap, at the view's top-left corner. The Open
// command and the application's start both end in OpenImageFile, which reads m_path into m_image,
// draws it and keeps its folder in the profile. Rotating and mirroring change m_image itself and
// then draw at once, without waiting for a paint event. Whether m_image is valid is the state they
// share: it decides what is drawn, what the state text says and which commands are enabled.
IMPLEMENT_DYNCREATE(CNtQuarleView, CView)

BEGIN_MESSAGE_MAP(CNtQuarleView, CView)
ON_COMMAND(ID_FILE_OPEN, &CNtQuarleView::OnFileOpen)
ON_COMMAND(ID_FLIP_HORIZONTAL, &CNtQuarleView::OnFlipHorizontal)
ON_UPDATE_COMMAND_UI(ID_FLIP_HORIZONTAL, &CNtQuarleView::EnableIfImageLoaded)
ON_COMMAND(ID_FLIP_VERTICAL, &CNtQuarleView::OnFlipVertical)
ON_UPDATE_COMMAND_UI(ID_FLIP_VERTICAL, &CNtQuarleView::EnableIfImageLoaded)
ON_COMMAND(ID_ROTATE_180, &CNtQuarleView::OnRotate180)
ON_UPDATE_COMMAND_UI(ID_ROTATE_180, &CNtQuarleView::EnableIfImageLoaded)
ON_COMMAND(ID_ROTATE_90, &CNtQuarleView::OnRotate90)
ON_UPDATE_COMMAND_UI(ID_ROTATE_90, &CNtQuarleView::EnableIfImageLoaded)
ON_COMMAND(ID_ROTATE_MINUS_90, &CNtQuarleView::OnRotateMinus90)
ON_UPDATE_COMMAND_UI(ID_ROTATE_MINUS_90, &CNtQuarleView::EnableIfImageLoaded)
ON_COMMAND(ID_CLEAR_IMAGE, &CNtQuarleView::OnClearImage)
ON_UPDATE_COMMAND_UI(ID_CLEAR_IMAGE, &CNtQuarleView::EnableIfImageLoaded)
END_MESSAGE_MAP()

namespace
{
// The folder of a path: the file name removed, then trailing separators
// (the root stays "/").
CString FolderOf(const CString &path)
{
  // "/a//b.png" has its last slash at 3, giving "/a//" and then "/a"; "/b.png" gives "/", and
  // "b.png" an empty folder.
  const std::size_t slash = path.rfind('/');
  if (slash == CString::npos)
    return CString();
  CString folder = path.substr(0, slash + 1);
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  return folder;
}

// A drawing failure goes to standard error only: a message box would uncover
// the view, which would paint, and fail, again.
void TellDisplayError(const char *text)
{
  std::fprintf(stderr, "NtQuarleView function [Display] encountered an error.\n%s\n", text);
}
} // namespace

CNtQuarleDoc *CNtQuarleView::GetDocument() const
{
  // The cast is unchecked: it relies on the document template pairing this view with CNtQuarleDoc.
  return static_cast<CNtQuarleDoc *>(m_pDocument);
}

CString CNtQuarleView::GetStateText() const
{
  if (!m_image.isValid())
    return "no image";
  return "image " + std::to_string(m_image.constImage()->columns) + "x" +
         std::to_string(m_image.constImage()->rows);
}

// The context passed in stays unused: DisplayImage gets its own, so that paint events and commands
// draw by the same path.
void CNtQuarleView::OnDraw(CDC *)
{
  if (CFrameWnd *frame = AfxGetMainWnd(); frame != nullptr)
    frame->SetWindowText("Pictorvane Win32 Image Viewer");
  try
  {
    DisplayImage();
  }
  catch (const std::exception &error)
  {
    TellDisplayError(error.what());
  }
}

void CNtQuarleView::DisplayImage()
{
  CDC *pDC = GetDC();
  if (pDC == nullptr)
    return;
  CRect rect;
  GetClientRect(&rect);
  // The whole client area is erased first, or a smaller image would leave the edges of a larger
  // one around it.
  pDC->FillSolidRect(&rect, pDC->GetBkColor());
  const ::Image *image = m_image.isValid() ? m_image.constImage() : nullptr;
  const PixelPacket *pixels = nullptr;
  try
  {
    if (image != nullptr)
      pixels = m_image.getConstPixels(0, 0, static_cast<unsigned int>(image->columns),
                                      static_cast<unsigned int>(image->rows));
  }
  catch (const std::exception &error)
  {
    // Handlers draw outside their try blocks, so a failure stops here.
    TellDisplayError(error.what());
  }
  // An image that is not valid, or whose pixels cannot be had, leaves the
  // erased view; so does one too large for a bitmap's 32-bit sizes.
  if (pixels == nullptr || image->columns > INT32_MAX || image->rows > INT32_MAX)
  {
    // Each way out after GetDC has to give the context back, this early one too.
    ReleaseDC(pDC);
    return;
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = static_cast<LONG>(image->columns);
  // A negative height makes the bitmap top-down: 480 rows give -480, and the first row copied is
  // the top one.
  info.bmiHeader.biHeight = -static_cast<LONG>(image->rows);
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void *bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(pDC, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap != nullptr)
  {
    // A PixelPacket (blue, green, red, opacity) is one 32-bit bitmap pixel.
    static_assert(sizeof(PixelPacket) == 4);
    // Rows of 32-bit pixels need no padding, so one copy covers them all: 3 by 2 pixels are 6
    // pixels, or 24 bytes. The cast keeps the product from being computed in a narrower type.
    const std::size_t count = static_cast<std::size_t>(image->columns) * image->rows;
    std::memcpy(bits, pixels, count * sizeof(PixelPacket));
    CDC memory;
    memory.CreateCompatibleDC(pDC);
    const HBITMAP previous = memory.SelectObject(bitmap);
    pDC->BitBlt(0, 0, static_cast<int>(image->columns), static_cast<int>(image->rows), &memory, 0,
                0, SRCCOPY);
    // The bitmap must be out of the memory context before it is deleted, so the previous one is
    // selected back first.
    memory.SelectObject(previous);
    memory.DeleteDC();
    DeleteObject(bitmap);
  }
  ReleaseDC(pDC);
}

void CNtQuarleView::ReportViewError(const char *operation, const char *text)
{
  const std::string message = std::string("NtQuarleView function [") + operation +
                              "] encountered an error.\n" + (text != nullptr ? text : "");
  AfxMessageBox(message.c_str(), MB_OK);
  // Closing the box uncovers the view, which then paints what it holds.
  Invalidate();
}

bool CNtQuarleView::ReadSelectedImage()
{
  // The old image is marked not valid before the read, so that after a warning isValid() tells
  // whether this read produced an image.
  m_image.isValid(false);
  try
  {
    m_image.read(m_path);
  }
  catch (const Quarle::Warning &warning)
  {
    // A warning keeps the image that was read.
    if (m_image.isValid())
      return true;
    ReportViewError("Read", warning.what());
    return false;
  }
  catch (const std::exception &error)
  {
    m_image.isValid(false);
    ReportViewError("Read", error.what());
    return false;
  }
  return true;
}

void CNtQuarleView::OpenImageFile(const CString &path)
{
  // The new path stays in m_path even when the read fails, while the folder in the profile changes
  // only after a successful one.
  m_path = path;
  if (!ReadSelectedImage())
    return;
  DisplayImage();
  CWinApp *app = AfxGetApp();
  if (app != nullptr && !app->WriteProfileString("Image", "Path", FolderOf(m_path).c_str()))
    std::fprintf(stderr, "NtQuarle: the folder could not be kept in the profile %s\n",
                 app->GetProfilePath().c_str());
}

void CNtQuarleView::OnFileOpen()
{
  const char *filter = "JPEG (*.JPG;*.JPEG)|*.JPG;*.JPEG|"
                       "Bitmaps (*.BMP;*.RLE)|*.BMP;*.RLE|"
                       "GIF (*.GIF)|*.GIF|"
                       "TIF (*.TIF;*.TIFF)|*.TIF;*.TIFF|"
                       "Icons (*.ICO)|*.ICO|"
                       "All Files (*.*)|*.*|"
                       "|";
  CWinApp *app = AfxGetApp();
  // The pointer from c_str() lasts only as long as folder does, hence a local that outlives
  // DoModal.
  const CString folder = app != nullptr ? app->GetProfileString("Image", "Path", "") : "";
  CFileDialog dialog(true, nullptr, nullptr, 0, filter, nullptr);
  dialog.m_ofn.Flags |= OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_READONLY;
  dialog.m_ofn.lpstrTitle = "Choose the image to view";
  dialog.m_ofn.lpstrInitialDir = folder.c_str();
  // Cancelling the dialog leaves image, path and profile as they were.
  if (dialog.DoModal() == IDOK)
    OpenImageFile(dialog.GetPathName());
}

void CNtQuarleView::Transform(const char *operation, void (Quarle::Image::*method)())
{
  try
  {
    (m_image.*method)();
  }
  catch (const std::exception &error)
  {
    ReportViewError(operation, error.what());
    return;
  }
  // Drawing stays outside the try block, so a drawing failure is not reported under the
  // operation's label.
  DisplayImage();
}

// Separate from Transform because rotate needs an argument, which Transform's method type has no
// room for. Positive degrees turn clockwise, as the menu's "90 degrees CW" sends 90.0.
void CNtQuarleView::Rotate(const char *operation, double degrees)
{
  try
  {
    m_image.rotate(degrees);
  }
  catch (const std::exception &error)
  {
    ReportViewError(operation, error.what());
    return;
  }
  DisplayImage();
}

void CNtQuarleView::OnFlipHorizontal()
{
  // The menu's horizontal flip is the library's flop, which mirrors left and right; its flip swaps
  // top and bottom.
  Transform("Flop", &Quarle::Image::flop);
}

void CNtQuarleView::OnFlipVertical()
{
  Transform("Flip", &Quarle::Image::flip);
}

void CNtQuarleView::OnRotate180()
{
  Rotate("Rotate 180", 180.0);
}

void CNtQuarleView::OnRotate90()
{
  Rotate("Rotate 90", 90.0);
}

void CNtQuarleView::OnRotateMinus90()
{
  Rotate("Rotate -90", -90.0);
}

void CNtQuarleView::OnClearImage()
{
  // The image is dropped before a context is asked for, so it is gone even if nothing can be
  // erased. m_path keeps its value.
  m_image.isValid(false);
  CDC *pDC = GetDC();
  if (pDC == nullptr)
    return;
  CRect rect;
  GetClientRect(&rect);
  pDC->FillSolidRect(&rect, pDC->GetBkColor());
  ReleaseDC(pDC);
}

void CNtQuarleView::EnableIfImageLoaded(CCmdUI *pCmdUI)
{
  pCmdUI->Enable(m_image.isValid());
}
