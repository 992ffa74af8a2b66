// Windows and drawing of the viewer's MFC-shaped layer over Xlib: device
// contexts with 32-bit top-down bitmaps, windows, the frame window with its
// drawn menu bar and accelerators, the view, the documents the views show and
// the application as the windows see it.
#ifndef VIEWER_WINDOW_AFX_WND_H
#define VIEWER_WINDOW_AFX_WND_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "viewer/window/afx_cmd.h"

using LONG = std::int32_t;
using WORD = std::uint16_t;
using COLORREF = std::uint32_t;

// A COLORREF holds red in the low byte, then green, then blue.
constexpr COLORREF RGB(unsigned red, unsigned green, unsigned blue)
{
  return (red & 0xff) | ((green & 0xff) << 8) | ((blue & 0xff) << 16);
}

struct CRect
{
  long left = 0, top = 0, right = 0, bottom = 0;
  long Width() const { return right - left; }
  long Height() const { return bottom - top; }
};

struct BITMAPINFOHEADER
{
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};

struct BITMAPINFO
{
  BITMAPINFOHEADER bmiHeader;
};

constexpr DWORD BI_RGB = 0;
constexpr UINT DIB_RGB_COLORS = 0;
constexpr DWORD SRCCOPY = 0x00CC0020;

// A bitmap: width x height pixels of 32 bits (blue, green, red, unused byte),
// rows top-down.
struct AfxBitmap
{
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
};
using HBITMAP = AfxBitmap *;
class CDC;
using HDC = CDC *;

// A 32-bit bitmap of the description, its pixels in *bits (zeroed). Null, with
// *bits null, for anything but a 32-bit uncompressed single-plane bitmap of
// at least 1x1 whose pixels fit in memory; a bottom-up description (positive
// height) is refused too, since the pixels are always kept top-down.
HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO *info, UINT usage, void **bits, void *section,
                         DWORD offset);
// Frees a bitmap from CreateDIBSection; false for null.
bool DeleteObject(HBITMAP bitmap);

class CWnd;

// A device context: a window's (drawing goes to the window) or a memory one
// (it holds a selected bitmap that BitBlt copies from).
class CDC
{
public:
  CDC() = default;
  virtual ~CDC();
  CDC(const CDC &) = delete;
  CDC &operator=(const CDC &) = delete;

  // Makes this a memory device context; false when it already is one.
  bool CreateCompatibleDC(CDC *pDC);
  // Ends a memory device context; a selected bitmap stays its owner's.
  bool DeleteDC();
  // Selects the bitmap into a memory device context; the one it replaces.
  HBITMAP SelectObject(HBITMAP bitmap);
  COLORREF GetBkColor() const { return m_bkColor; }
  COLORREF SetBkColor(COLORREF color);
  void FillSolidRect(const CRect *rect, COLORREF color);
  // Copies width x height pixels from (xSrc, ySrc) of the memory device
  // context's bitmap to (x, y) here; the copy is clipped to the bitmap and to
  // the window. False when there is nothing to copy from or to.
  bool BitBlt(int x, int y, int width, int height, CDC *pSrcDC, int xSrc, int ySrc, DWORD rop);

  CWnd *m_pWnd = nullptr;

private:
  bool m_bMemory = false;
  HBITMAP m_hBitmap = nullptr;
  COLORREF m_bkColor = RGB(255, 255, 255);
};

// The device context of a paint.
class CPaintDC : public CDC
{
public:
  explicit CPaintDC(CWnd *pWnd) { m_pWnd = pWnd; }
};

class CMenuBar;
class CFrameWnd;
class CDocument;
class CView;
struct CCreateContext
{
  const CRuntimeClass *m_pNewViewClass = nullptr;
  CDocument *m_pCurrentDoc = nullptr;
  class CDocTemplate *m_pNewDocTemplate = nullptr;
};

struct CREATESTRUCT
{
  int x, y, cx, cy;
  CWnd *hwndParent;
  unsigned long style;
};
using LPCREATESTRUCT = CREATESTRUCT *;

// A window. m_hWnd is the X window id (0 before creation).
class CWnd : public CCmdTarget
{
public:
  CWnd() = default;
  ~CWnd() override;
  CWnd(const CWnd &) = delete;
  CWnd &operator=(const CWnd &) = delete;

  unsigned long m_hWnd = 0;

  // Creates the X window as a child of pParent (null: a top-level window).
  bool CreateEx(CWnd *pParent, const CRect &rect, const char *title);
  virtual bool DestroyWindow();
  virtual bool PreCreateWindow(CREATESTRUCT &cs);
  // Returns 0 to go on with the window, -1 to destroy it.
  virtual int OnCreate(LPCREATESTRUCT lpCreateStruct);
  virtual void OnPaint();
  virtual void OnSize(int cx, int cy);
  // A key the accelerators did not take (a virtual key and the flags).
  virtual void OnKeyDown(unsigned key, unsigned modifiers, const std::string &text);
  virtual void OnLButtonDown(int x, int y);
  virtual void OnClose();
  virtual void PostNcDestroy() {}

  void SetWindowText(const char *text);
  // The title as the X server holds it.
  CString GetWindowText() const;
  void GetClientRect(CRect *rect) const;
  // Moves a rectangle from this window's client coordinates to the screen's.
  void ClientToScreen(CRect *rect) const;
  CDC *GetDC();
  int ReleaseDC(CDC *pDC);
  void ShowWindow(int nCmdShow);
  void UpdateWindow();
  void Invalidate();
  void MoveWindow(int x, int y, int cx, int cy);
  CWnd *GetParent() const { return m_pParent; }
  // Records the size the X server reports after a change it made.
  void SetSizeFromServer(int cx, int cy)
  {
    m_cx = cx;
    m_cy = cy;
  }

  // The window of an X window id, or null.
  static CWnd *FromHandle(unsigned long window);

protected:
  CWnd *m_pParent = nullptr;
  int m_cx = 0, m_cy = 0;
  std::vector<std::unique_ptr<CDC>> m_dcs;
};

constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;

// The main window: the drawn menu bar over the view, the accelerators and the
// routing of commands (active view, its document, the frame, the application).
class CFrameWnd : public CWnd
{
public:
  CFrameWnd();
  ~CFrameWnd() override;

  // Creates the window with the menu, accelerators and title of resource nIDResource.
  virtual bool LoadFrame(UINT nIDResource, CCreateContext *pContext);
  int OnCreate(LPCREATESTRUCT lpCreateStruct) override;
  bool PreCreateWindow(CREATESTRUCT &cs) override;
  bool OnCmdMsg(UINT nID, int nCode, void *pExtra, AFX_CMDHANDLERINFO *pHandlerInfo) override;
  void OnPaint() override;
  void OnSize(int cx, int cy) override;
  void OnKeyDown(unsigned key, unsigned modifiers, const std::string &text) override;
  void OnLButtonDown(int x, int y) override;
  void OnClose() override;
  bool DestroyWindow() override;

  CView *GetActiveView() const { return m_pViewActive; }
  void SetActiveView(CView *pView) { m_pViewActive = pView; }
  CDocument *GetActiveDocument() const;
  void InitialUpdateFrame(CDocument *pDoc, bool bMakeVisible);
  // Sets the title "document - application" (MFC's frame title).
  void OnUpdateFrameTitle();
  // Carries out a key as the accelerator table says; false when no
  // accelerator takes it or its command is disabled.
  bool TranslateAccelerator(unsigned key, unsigned modifiers);
  // The state of nID as a menu would show it, asked through the routing.
  bool IsCommandEnabled(UINT nID);
  // Every command of the menu and the accelerator table, in their order.
  std::vector<UINT> GetCommandIds() const;
  // Opens drop-down menu index of the menu bar (update handlers run first);
  // -1 closes an open one.
  void OpenMenu(int index);
  int MenuBarHeight() const;

  DECLARE_MESSAGE_MAP()

protected:
  CView *CreateView(CCreateContext *pContext);

  CView *m_pViewActive = nullptr;
  UINT m_nIDResource = 0;
  CCreateContext *m_pContext = nullptr;
  std::unique_ptr<CMenuBar> m_pMenuBar;
  std::vector<ACCEL> m_accelerators;
};

// A view: a child window of the frame that draws its document.
class CView : public CWnd
{
public:
  bool OnCmdMsg(UINT nID, int nCode, void *pExtra, AFX_CMDHANDLERINFO *pHandlerInfo) override;
  void OnPaint() override;
  virtual void OnDraw(CDC *pDC) = 0;
  virtual void OnInitialUpdate();
  // A line that tells what the view shows, for a script's "state".
  virtual CString GetStateText() const { return CString(); }
  bool PreCreateWindow(CREATESTRUCT &cs) override;
  void PostNcDestroy() override;
  CDocument *GetDocument() const { return m_pDocument; }
  CFrameWnd *GetParentFrame() const;

  CDocument *m_pDocument = nullptr;
  // True after the first paint.
  bool m_bPainted = false;
};

// Stands for the document's stream when it is stored or loaded.
class CArchive
{
public:
  explicit CArchive(bool bStoring) : m_bStoring(bStoring) {}
  bool IsStoring() const { return m_bStoring; }
  bool IsLoading() const { return !m_bStoring; }

private:
  bool m_bStoring;
};

class CDocTemplate;

class CDocument : public CCmdTarget
{
public:
  // Empties the document; true.
  virtual bool OnNewDocument();
  // Loads the file through Serialize; false when it cannot be opened.
  virtual bool OnOpenDocument(const char *lpszPathName);
  virtual void Serialize(CArchive &ar);
  virtual void DeleteContents() {}
  bool OnCmdMsg(UINT nID, int nCode, void *pExtra, AFX_CMDHANDLERINFO *pHandlerInfo) override;
  const CString &GetTitle() const { return m_strTitle; }
  void SetTitle(const char *title) { m_strTitle = title; }
  const CString &GetPathName() const { return m_strPathName; }
  void UpdateAllViews(CView *pSender);

  CDocTemplate *m_pDocTemplate = nullptr;
  CView *m_pView = nullptr;

protected:
  CString m_strTitle;
  CString m_strPathName;
};

class CDocTemplate : public CCmdTarget
{
public:
  CDocTemplate(UINT nIDResource, const CRuntimeClass *pDocClass, const CRuntimeClass *pFrameClass,
               const CRuntimeClass *pViewClass);
  // Opens the file (null: a new empty document) in the template's document;
  // null when that fails.
  virtual CDocument *OpenDocumentFile(const char *lpszPathName) = 0;

protected:
  UINT m_nIDResource;
  const CRuntimeClass *m_pDocClass;
  const CRuntimeClass *m_pFrameClass;
  const CRuntimeClass *m_pViewClass;
};

// The application as its windows and dialogs see it: the target of the
// commands that no window handles, the owner of the main window and of the
// event loop, and the program's title. The application object (CWinApp in
// afx_app.h) is the program's one thread from its construction to its
// destruction.
class CWinThread : public CCmdTarget
{
public:
  CWinThread();
  ~CWinThread() override;

  // Ends the event loop with the status.
  void PostQuitMessage(int nExitCode);

  CFrameWnd *m_pMainWnd = nullptr;
  CString m_pszAppName;

protected:
  bool m_bQuit = false;
  int m_nExitCode = 0;
};

// The program's thread (its application object); null when there is none.
CWinThread *AfxGetThread();
CFrameWnd *AfxGetMainWnd();

// True when the program runs a script ("NTQUARLE_SCRIPT"): message boxes and
// dialogs print on standard error and close at once, and file dialogs take
// the script's answer. AfxWinMain sets it.
bool AfxInScriptMode();
void AfxSetScriptMode(bool bScript);
// The answer the script gives the next file dialog (see CFileDialog); the
// script's "open" command sets it while it runs and clears it after.
const std::string *AfxScriptFileAnswer();
void AfxSetScriptFileAnswer(const std::string *answer);
// Where a script wants the screen written while the next message box shows
// (empty: nowhere). The script's "boxshot" command sets it; the box that
// takes it clears it.
const std::string &AfxScriptBoxShot();
void AfxSetScriptBoxShot(const std::string &path);

// The Xlib display every window of the program is on (null before AfxWinMain opens it).
struct _XDisplay *AfxGetDisplay();
// Opens the display named by DISPLAY; false when there is none.
bool AfxOpenDisplay();
void AfxCloseDisplay();
// Handles one X event (waiting for it); false when none can come any more.
bool AfxPumpMessage();
// Handles every event queued now, after the server has answered every request.
void AfxFlushMessages();
// True when an event waits to be handled.
bool AfxMessagesPending();
// Sends a key press (an X key name with "Ctrl+", "Shift+" and "Alt+" in front)
// to the window through the server; false for an unknown key.
bool AfxSendKey(CWnd *pWnd, const std::string &name);
// Sends a left click (press and release) through the server at x, y of the
// open drop-down menu, or of the frame when no menu is open.
bool AfxSendClick(CFrameWnd *pFrame, int x, int y);
// Writes what the window (null: the whole screen) shows as an 8-bit RGB PNG;
// false when it fails.
bool AfxWriteWindowPng(CWnd *pWnd, const std::string &path);
// Runs a nested loop until *done becomes true, only pWnd taking input.
void AfxRunModalLoop(CWnd *pWnd, const bool *done);
// The window of the innermost modal loop, or null.
CWnd *AfxGetModalWindow();
// The screen's rectangle (empty before the display opens).
CRect AfxGetScreenRect();
// Text drawing with the layer's font.
void AfxDrawText(CWnd *pWnd, int x, int y, const std::string &text, COLORREF color);
int AfxTextWidth(const std::string &text);
int AfxTextHeight();

#endif
