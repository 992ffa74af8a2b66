// Windows, device contexts, the drawn menu bar and the event dispatch of the
// viewer's MFC-shaped layer, over Xlib.
#include "viewer/window/afx_wnd.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <png.h>

// The drop-down menus of a frame: the bar is drawn in the frame's top strip;
// an open menu is an unmanaged window of its own under a pointer grab.
class CMenuBar
{
public:
  CMenuBar(CFrameWnd *frame, std::vector<AfxMenuPopup> popups)
      : m_frame(frame), m_popups(std::move(popups))
  {
  }
  ~CMenuBar() { Close(); }
  const std::vector<AfxMenuPopup> &Popups() const { return m_popups; }
  void Draw(int width);
  // The menu under x of the bar, or -1.
  int HitBar(int x) const;
  void Open(int index);
  void Close();
  bool IsOpen() const { return m_window != 0; }
  unsigned long Window() const { return m_window; }
  // An event of the open menu's window (or, under the grab, any button).
  void OnEvent(XEvent &event);

private:
  void DrawPopup();
  int ItemHeight(const AfxMenuItem &item) const;

  CFrameWnd *m_frame;
  std::vector<AfxMenuPopup> m_popups;
  std::vector<int> m_barX; // left edge of each title, then the end
  int m_open = -1;
  unsigned long m_window = 0;
  int m_width = 0;
  // One flag for each item of the open menu, separators included, so that an item's index serves
  // for both lists.
  std::vector<bool> m_enabled;
};

namespace
{
// The connection, font and graphics context are set up by AfxOpenDisplay and dropped by
// AfxCloseDisplay. There is one graphics context, so a drawing call has to set its colour first
// and cannot count on an earlier one.
Display *display = nullptr;
XFontStruct *font = nullptr;
GC gc = nullptr;
Atom deleteWindowAtom = None;
// Maps X window ids to their objects without owning them. CreateEx adds an entry; DestroyWindow
// and the destructor take it out, and Dispatch finds the receiver of an event here.
std::map<unsigned long, CWnd *> windows;
CWnd *modalWindow = nullptr;
CMenuBar *openMenu = nullptr;

constexpr COLORREF kBlack = RGB(0, 0, 0);
constexpr COLORREF kFace = RGB(212, 208, 200);
constexpr COLORREF kGrey = RGB(128, 128, 128);
constexpr COLORREF kHighlight = RGB(10, 36, 106);

// Shift that moves an 8-bit sample to the top of mask, and the mask's width.
void MaskShape(unsigned long mask, int *shift, int *bits)
{
  *shift = 0;
  *bits = 0;
  // Without this a mask of 0 would keep the first loop shifting for ever.
  if (mask == 0)
    return;
  while ((mask & 1) == 0)
  {
    mask >>= 1;
    (*shift)++;
  }
  while ((mask & 1) != 0)
  {
    mask >>= 1;
    (*bits)++;
  }
}

unsigned long ToPixel(Visual *visual, unsigned red, unsigned green, unsigned blue)
{
  unsigned long pixel = 0;
  const unsigned long masks[3] = {visual->red_mask, visual->green_mask, visual->blue_mask};
  const unsigned samples[3] = {red, green, blue};
  for (int i = 0; i < 3; i++)
  {
    int shift, bits;
    MaskShape(masks[i], &shift, &bits);
    // A channel narrower than 8 bits keeps the top bits of the sample, a wider one gets the sample
    // in its own top bits. With the mask 0xf800, 255 becomes 255 >> 3 = 31, and 31 << 11 is
    // 0xf800.
    const unsigned long value =
        bits >= 8 ? static_cast<unsigned long>(samples[i]) << (bits - 8) : samples[i] >> (8 - bits);
    pixel |= (value << shift) & masks[i];
  }
  return pixel;
}

unsigned FromPixel(unsigned long pixel, unsigned long mask)
{
  int shift, bits;
  MaskShape(mask, &shift, &bits);
  if (bits == 0)
    return 0;
  // A narrow channel is stretched, not shifted, so full strength stays 255: with 5 bits, 31 gives
  // 31 * 255 / 31 = 255, where a shift by 3 would give 248.
  const unsigned long value = (pixel & mask) >> shift;
  return bits >= 8 ? static_cast<unsigned>(value >> (bits - 8))
                   : static_cast<unsigned>(value * 255 / ((1ul << bits) - 1));
}

Visual *DefaultVisualOf()
{
  return DefaultVisual(display, DefaultScreen(display));
}

unsigned long PixelOf(COLORREF color)
{
  return ToPixel(DefaultVisualOf(), color & 0xff, (color >> 8) & 0xff, (color >> 16) & 0xff);
}

void SetColor(COLORREF color)
{
  XSetForeground(display, gc, PixelOf(color));
}

// The virtual key of an X key symbol (letters and digits are their upper-case
// characters), or 0.
unsigned VirtualKeyOf(KeySym symbol)
{
  if (symbol >= XK_a && symbol <= XK_z)
    return static_cast<unsigned>('A' + (symbol - XK_a));
  if (symbol >= XK_A && symbol <= XK_Z)
    return static_cast<unsigned>('A' + (symbol - XK_A));
  if (symbol >= XK_0 && symbol <= XK_9)
    return static_cast<unsigned>('0' + (symbol - XK_0));
  if (symbol >= XK_F1 && symbol <= XK_F12)
    return VK_F1 + static_cast<unsigned>(symbol - XK_F1);
  switch (symbol)
  {
  case XK_Escape:
    return VK_ESCAPE;
  case XK_BackSpace:
    return VK_BACK;
  case XK_Delete:
    return VK_DELETE;
  case XK_Insert:
    return VK_INSERT;
  case XK_Return:
  case XK_KP_Enter:
    return VK_RETURN;
  default:
    return 0;
  }
}

// Other state bits, such as Caps Lock and the pressed mouse buttons, are dropped, so they cannot
// keep an accelerator from matching.
unsigned ModifiersOf(unsigned state)
{
  return ((state & ShiftMask) != 0 ? FSHIFT : 0) | ((state & ControlMask) != 0 ? FCONTROL : 0) |
         ((state & Mod1Mask) != 0 ? FALT : 0);
}

// The frame a window belongs to (itself for a frame), or null.
CFrameWnd *FrameOf(CWnd *pWnd)
{
  for (; pWnd != nullptr; pWnd = pWnd->GetParent())
    if (auto *frame = dynamic_cast<CFrameWnd *>(pWnd))
      return frame;
  return nullptr;
}

// The menu text without '&', and the place of the mnemonic letter (or npos).
std::string PlainText(const std::string &text, std::size_t *mnemonic)
{
  std::string plain;
  *mnemonic = std::string::npos;
  for (std::size_t i = 0; i < text.size(); i++)
  {
    // "&File" gives "File" with the mnemonic at 0. "A&&B" gives "A&B" and marks nothing, because
    // the second '&' is taken as a letter of the text. An '&' at the very end has nothing to mark
    // and is kept.
    if (text[i] == '&' && i + 1 < text.size())
    {
      i++;
      if (text[i] != '&')
        *mnemonic = plain.size();
    }
    plain += text[i];
  }
  return plain;
}

void DrawMenuText(unsigned long window, int x, int baseline, const std::string &text,
                  COLORREF color)
{
  std::size_t mnemonic;
  const std::string plain = PlainText(text, &mnemonic);
  SetColor(color);
  XDrawString(display, window, gc, x, baseline, plain.c_str(), static_cast<int>(plain.size()));
  if (mnemonic != std::string::npos)
  {
    const int left = x + XTextWidth(font, plain.c_str(), static_cast<int>(mnemonic));
    const int width = XTextWidth(font, plain.c_str() + mnemonic, 1);
    XDrawLine(display, window, gc, left, baseline + 1, left + width - 1, baseline + 1);
  }
}

void FillRect(unsigned long window, int x, int y, int width, int height, COLORREF color)
{
  // X takes unsigned sizes, so a negative width would turn into a huge one.
  if (width <= 0 || height <= 0)
    return;
  SetColor(color);
  XFillRectangle(display, window, gc, x, y, static_cast<unsigned>(width),
                 static_cast<unsigned>(height));
}
} // namespace

// ------------------------------------------------------------------- bitmaps

HBITMAP CreateDIBSection(HDC, const BITMAPINFO *info, UINT usage, void **bits, void *, DWORD)
{
  if (bits == nullptr)
    return nullptr;
  *bits = nullptr;
  if (info == nullptr || usage != DIB_RGB_COLORS)
    return nullptr;
  const BITMAPINFOHEADER &header = info->bmiHeader;
  if (header.biSize < sizeof(BITMAPINFOHEADER))
    return nullptr;
  // The one layout taken is 32 bits, uncompressed and top-down, which a negative height stands
  // for. INT32_MIN is refused because its positive value does not fit the same type.
  if (header.biPlanes != 1 || header.biBitCount != 32 || header.biCompression != BI_RGB ||
      header.biWidth <= 0 || header.biHeight >= 0 || header.biHeight == INT32_MIN)
    return nullptr;
  const std::size_t width = static_cast<std::size_t>(header.biWidth);
  const std::size_t height = static_cast<std::size_t>(-static_cast<std::int64_t>(header.biHeight));
  std::size_t count = 0;
  // Both the product and its size in bytes must fit: the limit keeps count * 4 within half of
  // SIZE_MAX.
  if (__builtin_mul_overflow(width, height, &count) || count > SIZE_MAX / 4 / 2)
    return nullptr;
  auto bitmap = std::unique_ptr<AfxBitmap>(new (std::nothrow) AfxBitmap);
  if (bitmap == nullptr)
    return nullptr;
  try
  {
    bitmap->pixels.assign(count, 0);
  }
  catch (const std::bad_alloc &)
  {
    return nullptr;
  }
  bitmap->width = static_cast<int>(width);
  bitmap->height = static_cast<int>(height);
  *bits = bitmap->pixels.data();
  // Ownership passes to the caller, who ends it with DeleteObject. The address given out in bits
  // points into the bitmap's own pixel vector and dies with it.
  return bitmap.release();
}

bool DeleteObject(HBITMAP bitmap)
{
  if (bitmap == nullptr)
    return false;
  delete bitmap;
  return true;
}

// ----------------------------------------------------------- device contexts

CDC::~CDC() = default;

bool CDC::CreateCompatibleDC(CDC *)
{
  if (m_bMemory)
    return false;
  m_bMemory = true;
  return true;
}

bool CDC::DeleteDC()
{
  const bool was = m_bMemory;
  m_bMemory = false;
  m_hBitmap = nullptr;
  return was;
}

HBITMAP CDC::SelectObject(HBITMAP bitmap)
{
  const HBITMAP previous = m_hBitmap;
  if (m_bMemory)
    m_hBitmap = bitmap;
  return previous;
}

COLORREF CDC::SetBkColor(COLORREF color)
{
  const COLORREF previous = m_bkColor;
  m_bkColor = color;
  return previous;
}

void CDC::FillSolidRect(const CRect *rect, COLORREF color)
{
  if (m_pWnd == nullptr || m_pWnd->m_hWnd == 0 || rect == nullptr)
    return;
  FillRect(m_pWnd->m_hWnd, static_cast<int>(rect->left), static_cast<int>(rect->top),
           static_cast<int>(rect->Width()), static_cast<int>(rect->Height()), color);
}

// Copies pixels one to one, converting them on the way from 0x00RRGGBB to the layout of the
// screen. Coordinates below 0 are refused, and the raster operation passed last is not looked at.
bool CDC::BitBlt(int x, int y, int width, int height, CDC *pSrcDC, int xSrc, int ySrc, DWORD)
{
  if (m_pWnd == nullptr || m_pWnd->m_hWnd == 0 || pSrcDC == nullptr || pSrcDC->m_hBitmap == nullptr)
    return false;
  const AfxBitmap &bitmap = *pSrcDC->m_hBitmap;
  CRect client;
  m_pWnd->GetClientRect(&client);
  // Clip to the source bitmap, then to the window, so a huge image costs only
  // what shows.
  if (xSrc < 0 || ySrc < 0 || x < 0 || y < 0)
    return false;
  // A request 800 wide from xSrc 900 of a bitmap 1000 wide is cut to 100, the columns left in the
  // bitmap.
  width = std::min({width, bitmap.width - xSrc, static_cast<int>(client.Width()) - x});
  height = std::min({height, bitmap.height - ySrc, static_cast<int>(client.Height()) - y});
  if (width <= 0 || height <= 0)
    return true;

  Visual *visual = DefaultVisualOf();
  const int depth = DefaultDepth(display, DefaultScreen(display));
  // The image is made without data first, because Xlib works out bytes_per_line and the buffer is
  // sized from it.
  XImage *image = XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
  if (image == nullptr)
    return false;
  const bool direct = image->bits_per_pixel == 32 && visual->red_mask == 0xff0000 &&
                      visual->green_mask == 0xff00 && visual->blue_mask == 0xff;
  std::vector<char> data;
  try
  {
    data.resize(static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(height));
  }
  catch (const std::bad_alloc &)
  {
    // image->data is still null here, so the structure is the one thing to free.
    XFree(image);
    return false;
  }
  image->data = data.data();
  for (int row = 0; row < height; row++)
  {
    const std::uint32_t *source =
        bitmap.pixels.data() +
        static_cast<std::size_t>(ySrc + row) * static_cast<std::size_t>(bitmap.width) +
        static_cast<std::size_t>(xSrc);
    if (direct)
    {
      // Blue, green, red and an unused byte are one 0x00RRGGBB word, as the
      // image's native byte order stores it.
      image->byte_order = LSBFirst;
      std::uint32_t *target = reinterpret_cast<std::uint32_t *>(
          data.data() +
          static_cast<std::size_t>(row) * static_cast<std::size_t>(image->bytes_per_line));
      for (int column = 0; column < width; column++)
        target[column] = source[column] & 0xffffff;
    }
    else
      for (int column = 0; column < width; column++)
        XPutPixel(image, column, row,
                  ToPixel(visual, (source[column] >> 16) & 0xff, (source[column] >> 8) & 0xff,
                          source[column] & 0xff));
  }
  XPutImage(display, m_pWnd->m_hWnd, gc, image, 0, 0, x, y, static_cast<unsigned>(width),
            static_cast<unsigned>(height));
  // XDestroyImage would free the data as well, but that storage belongs to the vector.
  image->data = nullptr;
  XDestroyImage(image);
  return true;
}

// ------------------------------------------------------------------- windows

CWnd::~CWnd()
{
  // An object deleted while its window is open leaves the map first, so that queued events find no
  // dead object. PostNcDestroy is not called on this path. After AfxCloseDisplay there is no
  // connection left to destroy the window through.
  if (m_hWnd != 0)
  {
    windows.erase(m_hWnd);
    if (display != nullptr)
      XDestroyWindow(display, m_hWnd);
    m_hWnd = 0;
  }
}

// Runs before the X window exists; an override may change the place and size in the CREATESTRUCT,
// or return false to stop CreateEx.
bool CWnd::PreCreateWindow(CREATESTRUCT &)
{
  return true;
}

int CWnd::OnCreate(LPCREATESTRUCT)
{
  return 0;
}

// Creates the X window once for an object; a second call fails while m_hWnd is set. The order
// matters: the size and the map entry are in place before OnCreate, where CFrameWnd makes its view
// and reads m_cx and m_cy.
bool CWnd::CreateEx(CWnd *pParent, const CRect &rect, const char *title)
{
  if (display == nullptr || m_hWnd != 0)
    return false;
  CREATESTRUCT cs{static_cast<int>(rect.left),
                  static_cast<int>(rect.top),
                  static_cast<int>(rect.Width()),
                  static_cast<int>(rect.Height()),
                  pParent,
                  0};
  if (!PreCreateWindow(cs))
    return false;
  const int screen = DefaultScreen(display);
  const unsigned long parent = pParent != nullptr ? pParent->m_hWnd : RootWindow(display, screen);
  m_cx = std::max(cs.cx, 1);
  m_cy = std::max(cs.cy, 1);
  m_hWnd = XCreateSimpleWindow(display, parent, cs.x, cs.y, static_cast<unsigned>(m_cx),
                               static_cast<unsigned>(m_cy), 0, BlackPixel(display, screen),
                               PixelOf(RGB(255, 255, 255)));
  m_pParent = pParent;
  windows[m_hWnd] = this;
  // StructureNotifyMask brings the ConfigureNotify events from which Dispatch learns a new size.
  // Button releases are not asked for here; the drop-down window selects them for itself.
  XSelectInput(display, m_hWnd,
               ExposureMask | KeyPressMask | ButtonPressMask | StructureNotifyMask);
  if (pParent == nullptr)
  {
    // With this protocol the window manager sends a ClientMessage on a close request, which
    // Dispatch turns into OnClose, instead of cutting the connection.
    XSetWMProtocols(display, m_hWnd, &deleteWindowAtom, 1);
    XClassHint hint;
    char name[] = "NtQuarle";
    hint.res_name = name;
    hint.res_class = name;
    XSetClassHint(display, m_hWnd, &hint);
    XWMHints wmHints;
    wmHints.flags = InputHint;
    wmHints.input = True;
    XSetWMHints(display, m_hWnd, &wmHints);
  }
  if (title != nullptr)
    SetWindowText(title);
  if (OnCreate(&cs) == -1)
  {
    DestroyWindow();
    return false;
  }
  return true;
}

bool CWnd::DestroyWindow()
{
  if (m_hWnd == 0)
    return false;
  windows.erase(m_hWnd);
  XDestroyWindow(display, m_hWnd);
  // The handle is cleared before PostNcDestroy, and no member is touched after it, so that an
  // override may delete the object.
  m_hWnd = 0;
  PostNcDestroy();
  return true;
}

void CWnd::OnPaint() {}

void CWnd::OnSize(int, int) {}

void CWnd::OnKeyDown(unsigned, unsigned, const std::string &) {}

void CWnd::OnLButtonDown(int, int) {}

void CWnd::OnClose()
{
  DestroyWindow();
}

void CWnd::SetWindowText(const char *text)
{
  if (m_hWnd == 0 || text == nullptr)
    return;
  XStoreName(display, m_hWnd, text);
  const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XChangeProperty(display, m_hWnd, name, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char *>(text),
                  static_cast<int>(std::strlen(text)));
}

CString CWnd::GetWindowText() const
{
  char *name = nullptr;
  if (m_hWnd == 0 || XFetchName(display, m_hWnd, &name) == 0 || name == nullptr)
    return CString();
  CString text = name;
  XFree(name);
  return text;
}

void CWnd::GetClientRect(CRect *rect) const
{
  *rect = CRect{0, 0, m_cx, m_cy};
}

void CWnd::ClientToScreen(CRect *rect) const
{
  int x = 0, y = 0;
  ::Window child;
  if (m_hWnd != 0)
    XTranslateCoordinates(display, m_hWnd, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  *rect = CRect{rect->left + x, rect->top + y, rect->right + x, rect->bottom + y};
}

// The window owns the contexts it hands out: ReleaseDC frees one, and those not released live
// until the window object goes.
CDC *CWnd::GetDC()
{
  if (m_hWnd == 0)
    return nullptr;
  m_dcs.push_back(std::make_unique<CDC>());
  m_dcs.back()->m_pWnd = this;
  return m_dcs.back().get();
}

int CWnd::ReleaseDC(CDC *pDC)
{
  const auto found =
      std::find_if(m_dcs.begin(), m_dcs.end(),
                   [pDC](const std::unique_ptr<CDC> &dc) { return dc.get() == pDC; });
  if (found == m_dcs.end())
    return 0;
  m_dcs.erase(found);
  return 1;
}

void CWnd::ShowWindow(int nCmdShow)
{
  if (m_hWnd == 0)
    return;
  if (nCmdShow == SW_HIDE)
    XUnmapWindow(display, m_hWnd);
  else
  {
    XMapSubwindows(display, m_hWnd);
    XMapWindow(display, m_hWnd);
  }
}

// Sends the waiting requests and paints nothing itself; OnPaint comes from the Expose events
// handled by the pump.
void CWnd::UpdateWindow()
{
  if (display != nullptr)
    XFlush(display);
}

void CWnd::Invalidate()
{
  // A width and height of 0 reach to the window's edges, and True asks the server for an Expose
  // event, so the repaint comes later through Dispatch.
  if (m_hWnd != 0)
    XClearArea(display, m_hWnd, 0, 0, 0, 0, True);
}

void CWnd::MoveWindow(int x, int y, int cx, int cy)
{
  if (m_hWnd == 0)
    return;
  // The size is stored at once, so the ConfigureNotify that follows agrees with it and Dispatch
  // does not call OnSize for a move made here.
  m_cx = std::max(cx, 1);
  m_cy = std::max(cy, 1);
  XMoveResizeWindow(display, m_hWnd, x, y, static_cast<unsigned>(m_cx),
                    static_cast<unsigned>(m_cy));
}

CWnd *CWnd::FromHandle(unsigned long window)
{
  const auto found = windows.find(window);
  return found != windows.end() ? found->second : nullptr;
}

// -------------------------------------------------------------- menu bar

int CMenuBar::ItemHeight(const AfxMenuItem &item) const
{
  // A null text marks a separator. Open, DrawPopup and OnEvent take heights from here, so the
  // drawn rows and the clickable ones agree.
  return item.text == nullptr ? 7 : AfxTextHeight() + 6;
}

// Besides drawing, this rebuilds m_barX, which HitBar and Open read, so the bar has to be drawn
// once before a menu can be opened.
void CMenuBar::Draw(int width)
{
  const unsigned long window = m_frame->m_hWnd;
  const int height = m_frame->MenuBarHeight();
  FillRect(window, 0, 0, width, height, kFace);
  m_barX.clear();
  int x = 4;
  int rightEdge = width - 4;
  std::vector<int> lefts(m_popups.size());
  // Titles flow from the left; a right-aligned one (Help) ends at the right edge.
  for (std::size_t i = 0; i < m_popups.size(); i++)
  {
    std::size_t mnemonic;
    const int textWidth = AfxTextWidth(PlainText(m_popups[i].text, &mnemonic)) + 12;
    if (m_popups[i].rightAligned)
    {
      // In a frame 800 wide, rightEdge starts at 796, so a title 36 wide goes to 760. max keeps it
      // from sliding over the titles placed before it.
      lefts[i] = std::max(x, rightEdge - textWidth);
      rightEdge = lefts[i];
    }
    else
    {
      lefts[i] = x;
      x += textWidth;
    }
  }
  for (std::size_t i = 0; i < m_popups.size(); i++)
  {
    std::size_t mnemonic;
    const int textWidth = AfxTextWidth(PlainText(m_popups[i].text, &mnemonic)) + 12;
    const bool open = static_cast<int>(i) == m_open;
    if (open)
      FillRect(window, lefts[i], 1, textWidth, height - 2, kHighlight);
    DrawMenuText(window, lefts[i] + 6, 4 + font->ascent, m_popups[i].text,
                 open ? RGB(255, 255, 255) : kBlack);
    m_barX.push_back(lefts[i]);
    m_barX.push_back(lefts[i] + textWidth);
  }
  SetColor(kGrey);
  XDrawLine(display, window, gc, 0, height - 1, width, height - 1);
}

int CMenuBar::HitBar(int x) const
{
  // With edges 4, 44, 44, 88 an x of 50 is found at i = 2, which is title 1. A right edge belongs
  // to the next title or to none.
  for (std::size_t i = 0; i + 1 < m_barX.size(); i += 2)
    if (x >= m_barX[i] && x < m_barX[i + 1])
      return static_cast<int>(i / 2);
  return -1;
}

// Measures the items, creates the drop-down under its title and grabs the pointer. An index out of
// range still closes the menu that was open.
void CMenuBar::Open(int index)
{
  Close();
  if (index < 0 || static_cast<std::size_t>(index) >= m_popups.size() || m_barX.empty())
    return;
  m_open = index;
  // The update handlers say which items are enabled before the menu shows.
  const AfxMenuPopup &popup = m_popups[static_cast<std::size_t>(index)];
  m_enabled.clear();
  int textWidth = 0, acceleratorWidth = 0, height = 4;
  for (const AfxMenuItem &item : popup.items)
  {
    m_enabled.push_back(item.text != nullptr && m_frame->IsCommandEnabled(item.nID));
    height += ItemHeight(item);
    if (item.text == nullptr)
      continue;
    const std::string text = item.text;
    // A tab parts the label from the shortcut, as in "Open\tCtrl+O"; without one, npos makes
    // substr take the whole text.
    const std::size_t tab = text.find('\t');
    std::size_t mnemonic;
    textWidth = std::max(textWidth, AfxTextWidth(PlainText(text.substr(0, tab), &mnemonic)));
    if (tab != std::string::npos)
      acceleratorWidth = std::max(acceleratorWidth, AfxTextWidth(text.substr(tab + 1)));
  }
  // Of the 48, 20 lie left of the label and 12 right of the shortcut, which leaves at least 16
  // between the two columns.
  m_width = textWidth + acceleratorWidth + 48;
  int left = m_barX[static_cast<std::size_t>(index) * 2];
  int frameX = 0, frameY = 0;
  ::Window child;
  XTranslateCoordinates(display, m_frame->m_hWnd, DefaultRootWindow(display), 0, 0, &frameX,
                        &frameY, &child);
  CRect client;
  m_frame->GetClientRect(&client);
  // A menu that would pass the frame's right edge is moved left: 300 with a width of 200 in a
  // frame of 400 becomes 200. A menu wider than the frame starts at 0.
  left = std::max(0, std::min(left, static_cast<int>(client.Width()) - m_width));
  XSetWindowAttributes attributes;
  // The window manager leaves such a window alone: it gets no title bar and appears where it is
  // put, at root coordinates.
  attributes.override_redirect = True;
  attributes.background_pixel = PixelOf(kFace);
  attributes.border_pixel = PixelOf(kGrey);
  m_window = XCreateWindow(
      display, DefaultRootWindow(display), frameX + left, frameY + m_frame->MenuBarHeight(),
      static_cast<unsigned>(m_width), static_cast<unsigned>(height), 1, CopyFromParent, InputOutput,
      CopyFromParent, CWOverrideRedirect | CWBackPixel | CWBorderPixel, &attributes);
  XSelectInput(display, m_window, ExposureMask | ButtonPressMask | ButtonReleaseMask);
  // The window has to be mapped before the grab, as X does not grab the pointer for a window that
  // is not viewable.
  XMapRaised(display, m_window);
  openMenu = this;
  CRect frameRect;
  m_frame->GetClientRect(&frameRect);
  Draw(static_cast<int>(frameRect.Width()));
  // Clicks outside the menu close it.
  XGrabPointer(display, m_window, False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync,
               GrabModeAsync, None, None, CurrentTime);
}

void CMenuBar::Close()
{
  // Returning here when no menu is open lets Open, the destructor and CFrameWnd::DestroyWindow
  // call this without asking first.
  if (m_window == 0)
    return;
  XUngrabPointer(display, CurrentTime);
  XDestroyWindow(display, m_window);
  m_window = 0;
  m_open = -1;
  if (openMenu == this)
    openMenu = nullptr;
  CRect frameRect;
  m_frame->GetClientRect(&frameRect);
  if (m_frame->m_hWnd != 0)
    Draw(static_cast<int>(frameRect.Width()));
}

void CMenuBar::DrawPopup()
{
  const AfxMenuPopup &popup = m_popups[static_cast<std::size_t>(m_open)];
  int y = 2;
  for (std::size_t i = 0; i < popup.items.size(); i++)
  {
    const AfxMenuItem &item = popup.items[i];
    if (item.text == nullptr)
    {
      SetColor(kGrey);
      XDrawLine(display, m_window, gc, 4, y + 3, m_width - 5, y + 3);
    }
    else
    {
      const COLORREF color = m_enabled[i] ? kBlack : kGrey;
      const std::string text = item.text;
      const std::size_t tab = text.find('\t');
      const int baseline = y + 3 + font->ascent;
      DrawMenuText(m_window, 20, baseline, text.substr(0, tab), color);
      if (tab != std::string::npos)
      {
        const std::string accelerator = text.substr(tab + 1);
        DrawMenuText(m_window, m_width - 12 - AfxTextWidth(accelerator), baseline, accelerator,
                     color);
      }
    }
    y += ItemHeight(item);
  }
}

void CMenuBar::OnEvent(XEvent &event)
{
  if (event.type == Expose && event.xexpose.window == m_window && event.xexpose.count == 0)
    DrawPopup();
  else if (event.type == ButtonRelease || event.type == ButtonPress)
  {
    // Under the grab, coordinates are the menu window's own.
    const int x = event.xbutton.x, y = event.xbutton.y;
    if (x < 0 || x >= m_width || y < 0)
    {
      // A press outside closes the menu, while a release there is ignored: letting go of the
      // button over the title that opened the menu, which lies above it, leaves the menu open.
      if (event.type == ButtonPress)
        Close();
      return;
    }
    const AfxMenuPopup &popup = m_popups[static_cast<std::size_t>(m_open)];
    int top = 2;
    for (std::size_t i = 0; i < popup.items.size(); i++)
    {
      const int height = ItemHeight(popup.items[i]);
      if (y >= top && y < top + height)
      {
        // A command runs on the release, so the user can press, drag and let go on an item. On a
        // separator or a disabled item nothing happens and the menu stays open.
        if (event.type == ButtonRelease && m_enabled[i])
        {
          // The id is copied and the menu closed before the command runs, so that a dialog it
          // opens gets the pointer without the grab in the way.
          const UINT nID = popup.items[i].nID;
          Close();
          AfxRouteCommand(m_frame, nID);
        }
        return;
      }
      top += height;
    }
    if (event.type == ButtonPress)
      Close();
  }
}

// ---------------------------------------------------------------- frame window

BEGIN_MESSAGE_MAP(CFrameWnd, CWnd)
END_MESSAGE_MAP()

CFrameWnd::CFrameWnd() = default;

CFrameWnd::~CFrameWnd()
{
  m_pMenuBar.reset();
  if (m_pViewActive != nullptr)
  {
    // The frame owns its view. Deleting it here, before the base destructor takes the frame's X
    // window, lets the view destroy its child window while that still exists.
    delete m_pViewActive;
    m_pViewActive = nullptr;
  }
}

bool CFrameWnd::PreCreateWindow(CREATESTRUCT &)
{
  return true;
}

// AfxOpenDisplay must have succeeded, as the screen is read at once. The context is lent to
// OnCreate through m_pContext for the length of CreateEx and dropped afterwards, since it belongs
// to the caller.
bool CFrameWnd::LoadFrame(UINT nIDResource, CCreateContext *pContext)
{
  m_nIDResource = nIDResource;
  m_pContext = pContext;
  const Screen *screen = DefaultScreenOfDisplay(display);
  // The default size leaves room on small screens.
  const int width = std::min(800, std::max(WidthOfScreen(screen) - 40, 200));
  // A screen of 640 by 480 gives a frame of 600 by 440; one of 1024 by 768 gives 800 by 600.
  const int height = std::min(600, std::max(HeightOfScreen(screen) - 40, 150));
  const CString title = AfxExtractSubString(AfxLoadString(nIDResource), 0);
  const bool created = CreateEx(nullptr, CRect{0, 0, width, height}, title.c_str());
  m_pContext = nullptr;
  return created;
}

int CFrameWnd::OnCreate(LPCREATESTRUCT)
{
  const AfxResources &resources = AfxGetResources();
  // The menu bar comes before the view, because CreateView places the view below MenuBarHeight.
  if (const auto menu = resources.menus.find(m_nIDResource); menu != resources.menus.end())
    m_pMenuBar = std::make_unique<CMenuBar>(this, menu->second);
  if (const auto table = resources.accelerators.find(m_nIDResource);
      table != resources.accelerators.end())
    m_accelerators = table->second;
  if (m_pContext != nullptr && m_pContext->m_pNewViewClass != nullptr &&
      CreateView(m_pContext) == nullptr)
    return -1;
  return 0;
}

int CFrameWnd::MenuBarHeight() const
{
  return m_pMenuBar != nullptr ? AfxTextHeight() + 8 : 0;
}

CView *CFrameWnd::CreateView(CCreateContext *pContext)
{
  // The class is known at run time alone, so the new object is checked for being a view and
  // deleted if it is not.
  CObject *object = pContext->m_pNewViewClass->CreateObject();
  auto *view = dynamic_cast<CView *>(object);
  if (view == nullptr)
  {
    delete object;
    return nullptr;
  }
  // View and document are linked before CreateEx, so the view's OnCreate can reach the document
  // already.
  view->m_pDocument = pContext->m_pCurrentDoc;
  if (pContext->m_pCurrentDoc != nullptr)
    pContext->m_pCurrentDoc->m_pView = view;
  const int top = MenuBarHeight();
  if (!view->CreateEx(this, CRect{0, top, m_cx, std::max(m_cy, top + 1)}, nullptr))
  {
    delete view;
    return nullptr;
  }
  m_pViewActive = view;
  return view;
}

bool CFrameWnd::OnCmdMsg(UINT nID, int nCode, void *pExtra, AFX_CMDHANDLERINFO *pHandlerInfo)
{
  // The active view (and through it the document) first, then the frame,
  // then the application.
  if (m_pViewActive != nullptr && m_pViewActive->OnCmdMsg(nID, nCode, pExtra, pHandlerInfo))
    return true;
  if (CWnd::OnCmdMsg(nID, nCode, pExtra, pHandlerInfo))
    return true;
  CWinThread *app = AfxGetThread();
  return app != nullptr && app->OnCmdMsg(nID, nCode, pExtra, pHandlerInfo);
}

CDocument *CFrameWnd::GetActiveDocument() const
{
  return m_pViewActive != nullptr ? m_pViewActive->GetDocument() : nullptr;
}

void CFrameWnd::InitialUpdateFrame(CDocument *, bool bMakeVisible)
{
  if (m_pViewActive != nullptr)
    m_pViewActive->OnInitialUpdate();
  OnUpdateFrameTitle();
  if (bMakeVisible)
    ShowWindow(SW_SHOW);
}

void CFrameWnd::OnUpdateFrameTitle()
{
  const CString appTitle = AfxExtractSubString(AfxLoadString(m_nIDResource), 0);
  const CDocument *document = GetActiveDocument();
  if (document != nullptr && !document->GetTitle().empty())
    SetWindowText((document->GetTitle() + " - " + appTitle).c_str());
  else
    SetWindowText(appTitle.c_str());
}

void CFrameWnd::OnPaint()
{
  if (m_pMenuBar != nullptr)
    m_pMenuBar->Draw(m_cx);
}

void CFrameWnd::OnSize(int cx, int cy)
{
  if (m_pViewActive != nullptr)
  {
    const int top = MenuBarHeight();
    m_pViewActive->MoveWindow(0, top, cx, std::max(cy - top, 1));
  }
}

bool CFrameWnd::IsCommandEnabled(UINT nID)
{
  CCmdUI state;
  state.m_nID = nID;
  state.DoUpdate(this, true);
  return state.m_bEnabled;
}

bool CFrameWnd::TranslateAccelerator(unsigned key, unsigned modifiers)
{
  const UINT nID = AfxTranslateAccelerator(m_accelerators, key, modifiers);
  return nID != 0 && AfxRouteCommand(this, nID);
}

void CFrameWnd::OnKeyDown(unsigned key, unsigned modifiers, const std::string &)
{
  TranslateAccelerator(key, modifiers);
}

void CFrameWnd::OnLButtonDown(int x, int y)
{
  if (m_pMenuBar != nullptr && y < MenuBarHeight())
    OpenMenu(m_pMenuBar->HitBar(x));
}

void CFrameWnd::OpenMenu(int index)
{
  if (m_pMenuBar == nullptr)
    return;
  if (index < 0)
    m_pMenuBar->Close();
  else
    m_pMenuBar->Open(index);
}

std::vector<UINT> CFrameWnd::GetCommandIds() const
{
  std::vector<UINT> ids;
  const auto add = [&ids](UINT nID)
  {
    // Ids come out in the order of first sight, menus before accelerators, so a command that has
    // both a menu item and a key is listed once; 0 is skipped.
    if (nID != 0 && std::find(ids.begin(), ids.end(), nID) == ids.end())
      ids.push_back(nID);
  };
  if (m_pMenuBar != nullptr)
    for (const AfxMenuPopup &popup : m_pMenuBar->Popups())
      for (const AfxMenuItem &item : popup.items)
        add(item.nID);
  for (const ACCEL &accel : m_accelerators)
    add(accel.cmd);
  return ids;
}

void CFrameWnd::OnClose()
{
  CWinThread *app = AfxGetThread();
  // Worked out before DestroyWindow, whose PostNcDestroy may delete this object.
  const bool main = app != nullptr && app->m_pMainWnd == this;
  DestroyWindow();
  if (main)
    app->PostQuitMessage(0);
}

bool CFrameWnd::DestroyWindow()
{
  if (m_pMenuBar != nullptr)
    m_pMenuBar->Close();
  // Destroying the frame's X window takes its child windows along on the server, so the view's
  // handle is just forgotten here; its destructor would otherwise destroy an id that no longer
  // exists.
  if (m_pViewActive != nullptr && m_pViewActive->m_hWnd != 0)
  {
    windows.erase(m_pViewActive->m_hWnd);
    m_pViewActive->m_hWnd = 0;
  }
  return CWnd::DestroyWindow();
}

// ---------------------------------------------------------------------- view

bool CView::PreCreateWindow(CREATESTRUCT &)
{
  return true;
}

bool CView::OnCmdMsg(UINT nID, int nCode, void *pExtra, AFX_CMDHANDLERINFO *pHandlerInfo)
{
  if (CWnd::OnCmdMsg(nID, nCode, pExtra, pHandlerInfo))
    return true;
  return m_pDocument != nullptr && m_pDocument->OnCmdMsg(nID, nCode, pExtra, pHandlerInfo);
}

void CView::OnPaint()
{
  CPaintDC dc(this);
  OnDraw(&dc);
  m_bPainted = true;
}

void CView::OnInitialUpdate()
{
  Invalidate();
}

// Does nothing, so a view outlives its X window until the frame's destructor or a failed
// CreateView deletes it.
void CView::PostNcDestroy() {}

CFrameWnd *CView::GetParentFrame() const
{
  return FrameOf(m_pParent);
}

// ---------------------------------------------------------- display and loop

Display *AfxGetDisplay()
{
  return display;
}

bool AfxOpenDisplay()
{
  if (display != nullptr)
    return true;
  display = XOpenDisplay(nullptr);
  if (display == nullptr)
    return false;
  font = XLoadQueryFont(display, "fixed");
  if (font == nullptr)
    font = XQueryFont(display, XGContextFromGC(DefaultGC(display, DefaultScreen(display))));
  gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
  if (font != nullptr)
    XSetFont(display, gc, font->fid);
  deleteWindowAtom = XInternAtom(display, "WM_DELETE_WINDOW", False);
  return true;
}

void AfxCloseDisplay()
{
  if (display == nullptr)
    return;
  // Objects that still hold a handle find no display in their destructors and leave X alone.
  windows.clear();
  if (font != nullptr)
    XFreeFont(display, font);
  font = nullptr;
  XFreeGC(display, gc);
  gc = nullptr;
  XCloseDisplay(display);
  display = nullptr;
}

namespace
{
// Sends one event to its window in three steps: an open menu has the first claim, then a modal
// dialog filters input, and the switch calls the handler of the window found in the map.
void Dispatch(XEvent &event)
{
  // Under the menu's pointer grab every click reaches the menu's window; a
  // click that reaches another window while a menu is open only closes it.
  if (openMenu != nullptr)
  {
    if (event.xany.window == openMenu->Window())
    {
      openMenu->OnEvent(event);
      return;
    }
    if (event.type == ButtonPress)
      openMenu->Close();
    if (event.type == ButtonPress || event.type == ButtonRelease)
      return;
  }
  // Events of a window destroyed meanwhile can still be in the queue; they find no object and are
  // dropped.
  CWnd *pWnd = CWnd::FromHandle(event.xany.window);
  if (pWnd == nullptr)
    return;
  // While a dialog is modal only it takes input; everything still paints.
  const bool input = event.type == KeyPress || event.type == ButtonPress;
  if (input && modalWindow != nullptr && pWnd != modalWindow)
    return;
  switch (event.type)
  {
  case Expose:
    // count is the number of Expose events still to come for this window, so a window uncovered in
    // several pieces is painted once.
    if (event.xexpose.count == 0)
      pWnd->OnPaint();
    break;
  case ConfigureNotify:
  {
    CRect client;
    pWnd->GetClientRect(&client);
    // ConfigureNotify comes for moves as well, which leave the size as it was. The new size is
    // stored before OnSize, so handlers that call GetClientRect see it.
    if (client.Width() != event.xconfigure.width || client.Height() != event.xconfigure.height)
    {
      pWnd->SetSizeFromServer(event.xconfigure.width, event.xconfigure.height);
      pWnd->OnSize(event.xconfigure.width, event.xconfigure.height);
    }
    break;
  }
  case KeyPress:
  {
    char text[16] = "";
    KeySym symbol = NoSymbol;
    const int length = XLookupString(&event.xkey, text, sizeof text - 1, &symbol, nullptr);
    // Index 0 takes the key without Shift, so on a US keyboard Shift+1 still gives '1' as the key,
    // with FSHIFT in modifiers, while typed holds the character entered.
    const unsigned key = VirtualKeyOf(XLookupKeysym(&event.xkey, 0));
    const unsigned modifiers = ModifiersOf(event.xkey.state);
    const std::string typed(text, static_cast<std::size_t>(std::max(length, 0)));
    // While a menu is open, Esc closes it and other keys are swallowed.
    if (openMenu != nullptr)
    {
      if (key == VK_ESCAPE)
        openMenu->Close();
      break;
    }
    // Keys of the view go to its frame, whose accelerators see them first.
    CFrameWnd *frame = modalWindow == nullptr ? FrameOf(pWnd) : nullptr;
    if (frame != nullptr && frame != pWnd)
      frame->OnKeyDown(key, modifiers, typed);
    else
      pWnd->OnKeyDown(key, modifiers, typed);
    break;
  }
  case ButtonPress:
    // X reports the wheel as presses of buttons 4 and 5; these and the other buttons are ignored.
    if (event.xbutton.button == Button1)
      pWnd->OnLButtonDown(event.xbutton.x, event.xbutton.y);
    break;
  case ClientMessage:
    if (static_cast<Atom>(event.xclient.data.l[0]) == deleteWindowAtom)
      pWnd->OnClose();
    break;
  default:
    break;
  }
}
} // namespace

bool AfxPumpMessage()
{
  if (display == nullptr)
    return false;
  XEvent event;
  // Waits here until an event arrives, so a caller that must not block asks AfxMessagesPending
  // first.
  XNextEvent(display, &event);
  Dispatch(event);
  return true;
}

void AfxFlushMessages()
{
  if (display == nullptr)
    return;
  // XSync waits until the server has carried out the requests so far, so the events they cause are
  // in the queue before it is emptied.
  XSync(display, False);
  while (XPending(display) > 0)
  {
    XEvent event;
    XNextEvent(display, &event);
    Dispatch(event);
  }
}

bool AfxMessagesPending()
{
  return display != nullptr && XPending(display) > 0;
}

void AfxRunModalLoop(CWnd *pWnd, const bool *done)
{
  // The previous window is kept so that dialogs can nest: a message box over a dialog gives the
  // input back to it when it ends. done is read again after an event, so a handler ends the loop
  // by setting it.
  CWnd *previous = modalWindow;
  modalWindow = pWnd;
  while (!*done && AfxPumpMessage())
  {
  }
  modalWindow = previous;
}

CWnd *AfxGetModalWindow()
{
  return modalWindow;
}

CRect AfxGetScreenRect()
{
  if (display == nullptr)
    return CRect{};
  const Screen *screen = DefaultScreenOfDisplay(display);
  return CRect{0, 0, WidthOfScreen(screen), HeightOfScreen(screen)};
}

bool AfxSendKey(CWnd *pWnd, const std::string &name)
{
  if (display == nullptr || pWnd == nullptr || pWnd->m_hWnd == 0)
    return false;
  std::string rest = name;
  unsigned state = 0;
  // Prefixes are taken in this order alone: "Ctrl+Shift+S" leaves "S" with both masks, but
  // "Shift+Ctrl+S" leaves "Ctrl+S", which is no key name, and the call fails.
  for (const auto &[prefix, mask] : {std::pair<const char *, unsigned>{"Ctrl+", ControlMask},
                                     {"Shift+", ShiftMask},
                                     {"Alt+", Mod1Mask}})
  {
    const std::size_t length = std::strlen(prefix);
    while (rest.size() > length && rest.compare(0, length, prefix) == 0)
    {
      state |= mask;
      rest = rest.substr(length);
    }
  }
  // The rest is an X key name such as "Return" or "F5". The event carries a key code, so a symbol
  // that the keyboard map lacks fails below.
  const KeySym symbol = XStringToKeysym(rest.c_str());
  if (symbol == NoSymbol)
    return false;
  const KeyCode code = XKeysymToKeycode(display, symbol);
  if (code == 0)
    return false;
  XEvent event{};
  event.xkey.type = KeyPress;
  event.xkey.display = display;
  event.xkey.window = pWnd->m_hWnd;
  event.xkey.root = DefaultRootWindow(display);
  event.xkey.subwindow = None;
  event.xkey.time = CurrentTime;
  event.xkey.x = event.xkey.y = event.xkey.x_root = event.xkey.y_root = 1;
  event.xkey.state = state;
  event.xkey.keycode = code;
  event.xkey.same_screen = True;
  // The event travels through the server and takes effect when a later pump reads it, not during
  // this call.
  return XSendEvent(display, pWnd->m_hWnd, True, KeyPressMask, &event) != 0;
}

bool AfxSendClick(CFrameWnd *pFrame, int x, int y)
{
  if (display == nullptr || pFrame == nullptr || pFrame->m_hWnd == 0)
    return false;
  // With a menu open, x and y count from the corner of the drop-down, otherwise from the frame's.
  // Both events are sent because a menu item runs on the release.
  const unsigned long window = openMenu != nullptr ? openMenu->Window() : pFrame->m_hWnd;
  for (const int type : {ButtonPress, ButtonRelease})
  {
    XEvent event{};
    event.xbutton.type = type;
    event.xbutton.display = display;
    event.xbutton.window = window;
    event.xbutton.root = DefaultRootWindow(display);
    event.xbutton.time = CurrentTime;
    event.xbutton.x = x;
    event.xbutton.y = y;
    event.xbutton.button = Button1;
    event.xbutton.same_screen = True;
    const long mask = type == ButtonPress ? ButtonPressMask : ButtonReleaseMask;
    if (XSendEvent(display, window, True, mask, &event) == 0)
      return false;
  }
  return true;
}

bool AfxWriteWindowPng(CWnd *pWnd, const std::string &path)
{
  if (display == nullptr || (pWnd != nullptr && pWnd->m_hWnd == 0))
    return false;
  // Drawing still on its way must be done before the pixels are read back.
  XSync(display, False);
  CRect client;
  if (pWnd != nullptr)
    pWnd->GetClientRect(&client);
  else
  {
    const Screen *screen = DefaultScreenOfDisplay(display);
    client = CRect{0, 0, WidthOfScreen(screen), HeightOfScreen(screen)};
  }
  const unsigned long window = pWnd != nullptr ? pWnd->m_hWnd : DefaultRootWindow(display);
  const int width = static_cast<int>(client.Width()), height = static_cast<int>(client.Height());
  XImage *image = XGetImage(display, window, 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr)
    return false;
  Visual *visual = DefaultVisualOf();
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) *
                                 static_cast<std::size_t>(height) * 3);
  unsigned char *q = rgb.data();
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
    {
      const unsigned long pixel = XGetPixel(image, x, y);
      *q++ = static_cast<unsigned char>(FromPixel(pixel, visual->red_mask));
      *q++ = static_cast<unsigned char>(FromPixel(pixel, visual->green_mask));
      *q++ = static_cast<unsigned char>(FromPixel(pixel, visual->blue_mask));
    }
  XDestroyImage(image);
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(width);
  png.height = static_cast<png_uint_32>(height);
  png.format = PNG_FORMAT_RGB;
  const bool written =
      png_image_write_to_file(&png, path.c_str(), 0, rgb.data(), width * 3, nullptr) != 0;
  png_image_free(&png);
  return written;
}

// y is the baseline of the text, not its top, as XDrawString takes it.
void AfxDrawText(CWnd *pWnd, int x, int y, const std::string &text, COLORREF color)
{
  if (display == nullptr || pWnd == nullptr || pWnd->m_hWnd == 0)
    return;
  SetColor(color);
  XDrawString(display, pWnd->m_hWnd, gc, x, y, text.c_str(), static_cast<int>(text.size()));
}

int AfxTextWidth(const std::string &text)
{
  return font != nullptr ? XTextWidth(font, text.c_str(), static_cast<int>(text.size()))
                         : static_cast<int>(text.size()) * 6;
}

int AfxTextHeight()
{
  return font != nullptr ? font->ascent + font->descent : 13;
}

// ----------------------------------------------------------------- documents

bool CDocument::OnNewDocument()
{
  DeleteContents();
  m_strPathName.clear();
  return true;
}

bool CDocument::OnOpenDocument(const char *lpszPathName)
{
  // The file is tried before DeleteContents, so a path that cannot be opened leaves the present
  // document as it was.
  if (lpszPathName == nullptr || !std::ifstream(lpszPathName, std::ios::binary).is_open())
    return false;
  DeleteContents();
  CArchive archive(false);
  Serialize(archive);
  m_strPathName = lpszPathName;
  const CString path = lpszPathName;
  const std::size_t slash = path.rfind('/');
  // "/a/b.txt" gives the title "b.txt"; a path without '/' is used whole.
  m_strTitle = slash == CString::npos ? path : path.substr(slash + 1);
  return true;
}

void CDocument::Serialize(CArchive &) {}

bool CDocument::OnCmdMsg(UINT nID, int nCode, void *pExtra, AFX_CMDHANDLERINFO *pHandlerInfo)
{
  if (CCmdTarget::OnCmdMsg(nID, nCode, pExtra, pHandlerInfo))
    return true;
  return m_pDocTemplate != nullptr && m_pDocTemplate->OnCmdMsg(nID, nCode, pExtra, pHandlerInfo);
}

void CDocument::UpdateAllViews(CView *pSender)
{
  if (m_pView != nullptr && m_pView != pSender)
    m_pView->Invalidate();
}

CDocTemplate::CDocTemplate(UINT nIDResource, const CRuntimeClass *pDocClass,
                           const CRuntimeClass *pFrameClass, const CRuntimeClass *pViewClass)
    : m_nIDResource(nIDResource), m_pDocClass(pDocClass), m_pFrameClass(pFrameClass),
      m_pViewClass(pViewClass)
{
}

// ------------------------------------------------------------- the application

namespace
{
// Set by the CWinThread constructor, so the object made last is the one AfxGetThread returns; not
// owned.
CWinThread *currentThread = nullptr;
bool scriptMode = false;
// Borrowed, not copied: the string must live until the pointer is replaced.
const std::string *scriptAnswer = nullptr;
std::string scriptBoxShot;
} // namespace

CWinThread::CWinThread()
{
  currentThread = this;
}

CWinThread::~CWinThread()
{
  // An older object going away must not clear a newer one.
  if (currentThread == this)
    currentThread = nullptr;
}

void CWinThread::PostQuitMessage(int nExitCode)
{
  m_bQuit = true;
  m_nExitCode = nExitCode;
}

CWinThread *AfxGetThread()
{
  return currentThread;
}

CFrameWnd *AfxGetMainWnd()
{
  return currentThread != nullptr ? currentThread->m_pMainWnd : nullptr;
}

bool AfxInScriptMode()
{
  return scriptMode;
}

void AfxSetScriptMode(bool bScript)
{
  scriptMode = bScript;
}

const std::string *AfxScriptFileAnswer()
{
  return scriptAnswer;
}

void AfxSetScriptFileAnswer(const std::string *answer)
{
  scriptAnswer = answer;
}

const std::string &AfxScriptBoxShot()
{
  return scriptBoxShot;
}

void AfxSetScriptBoxShot(const std::string &path)
{
  scriptBoxShot = path;
}
