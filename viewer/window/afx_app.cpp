// The single-document template, the application object, its event loop and
// the script that drives it, of the viewer's MFC-shaped layer.
#include "viewer/window/afx_app.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "viewer/window/afx_dialogs.h"
#include "viewer/window/afx_profile.h"

namespace
{
// Cuts blanks, tabs and carriage returns at both ends: " a b " has its first kept character at 1
// and its last at 3, so 3 characters remain. Text of blanks alone gives an empty string.
std::string Trim(const std::string &text)
{
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos)
    return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// A command identifier of a script; false for anything but a decimal number.
bool ParseId(const std::string &text, UINT *nID)
{
  // At most nine digits means at most 999999999, which fits a 32-bit number, so stoul cannot throw
  // and the cast loses nothing. Signs are refused as well.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *nID = static_cast<UINT>(std::stoul(text));
  return true;
}
} // namespace

// ------------------------------------------------------------ the template

CSingleDocTemplate::~CSingleDocTemplate()
{
  // The frame (and with it the view) goes before the document it shows.
  m_pFrame.reset();
  m_pOnlyDoc.reset();
}

// The first call builds the document and the frame; later calls use the same pair again and only
// start or load the document anew. A null path asks for a new document.
CDocument *CSingleDocTemplate::OpenDocumentFile(const char *lpszPathName)
{
  // Taken before m_pOnlyDoc is set, because the main window is assigned further down only on the
  // first call.
  const bool first = m_pOnlyDoc == nullptr;
  if (first)
  {
    CObject *documentObject = m_pDocClass->CreateObject();
    auto *document = dynamic_cast<CDocument *>(documentObject);
    if (document == nullptr)
    {
      // An object of another class is still owned here and has to be deleted; if nothing was
      // created, deleting null does nothing.
      delete documentObject;
      return nullptr;
    }
    m_pOnlyDoc.reset(document);
    document->m_pDocTemplate = this;
    CObject *frameObject = m_pFrameClass->CreateObject();
    auto *frame = dynamic_cast<CFrameWnd *>(frameObject);
    if (frame == nullptr)
    {
      delete frameObject;
      m_pOnlyDoc.reset();
      return nullptr;
    }
    // The template owns the frame before LoadFrame runs, so a failed load is undone by the two
    // resets, frame before document as in the destructor.
    m_pFrame.reset(frame);
    CCreateContext context;
    context.m_pNewViewClass = m_pViewClass;
    context.m_pCurrentDoc = document;
    context.m_pNewDocTemplate = this;
    if (!frame->LoadFrame(m_nIDResource, &context))
    {
      m_pFrame.reset();
      m_pOnlyDoc.reset();
      return nullptr;
    }
  }
  CDocument *document = m_pOnlyDoc.get();
  if (lpszPathName == nullptr)
  {
    // The template's document name, or "Untitled" when it names none.
    CString name = AfxExtractSubString(AfxLoadString(m_nIDResource), 1);
    document->SetTitle(name.empty() ? "Untitled" : name.c_str());
    if (!document->OnNewDocument())
      return nullptr;
  }
  else if (!document->OnOpenDocument(lpszPathName))
    return nullptr;
  CWinApp *app = AfxGetApp();
  // Set before InitialUpdateFrame, so that code run by that first update already finds the main
  // window.
  if (first && app != nullptr)
    app->m_pMainWnd = m_pFrame.get();
  m_pFrame->InitialUpdateFrame(document, true);
  return document;
}

// --------------------------------------------------------------- application

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
ON_COMMAND(ID_APP_EXIT, &CWinApp::OnAppExit)
END_MESSAGE_MAP()

CWinApp::CWinApp(const char *lpszAppName)
{
  // A null name leaves the member empty, and AfxWinMain fills it in later.
  if (lpszAppName != nullptr)
    m_pszAppName = lpszAppName;
}

CWinApp::~CWinApp()
{
  CloseAllDocuments();
}

CWinApp *AfxGetApp()
{
  // The application object is the one thread of the program.
  return static_cast<CWinApp *>(AfxGetThread());
}

bool CWinApp::InitInstance()
{
  return true;
}

int CWinApp::ExitInstance()
{
  return m_nExitCode;
}

void CWinApp::CloseAllDocuments()
{
  // The pointer does not own the frame. It is cleared before the template, which does own it,
  // destroys the frame. A second call finds nothing left and does no harm.
  m_pMainWnd = nullptr;
  m_pDocTemplate.reset();
}

void CWinApp::SetRegistryKey(const char *lpszRegistryKey)
{
  m_pszRegistryKey = lpszRegistryKey != nullptr ? lpszRegistryKey : "";
  // The application's name becomes the profile's name only if none was set before.
  if (m_pszProfileName.empty())
    m_pszProfileName = m_pszAppName;
}

void CWinApp::LoadStdProfileSettings(UINT) {}

void CWinApp::AddDocTemplate(CDocTemplate *pTemplate)
{
  // Takes ownership of the template; adding a second one destroys the first.
  m_pDocTemplate.reset(pTemplate);
}

void CWinApp::ParseCommandLine(CCommandLineInfo &rCmdInfo)
{
  // Only the first file name counts, and options are skipped: "-x a.png b.png" opens a.png. After
  // "--" a leading dash is part of a name, so "-- -x.png" opens -x.png. A lone "-" also counts as
  // a name.
  bool options = true;
  for (int i = 1; i < m_argc; i++)
  {
    const std::string argument = m_argv[i];
    if (options && argument == "--")
      options = false;
    else if (options && argument.size() > 1 && argument[0] == '-')
      continue;
    else if (rCmdInfo.m_strFileName.empty())
    {
      rCmdInfo.m_nShellCommand = CCommandLineInfo::FileOpen;
      rCmdInfo.m_strFileName = argument;
    }
  }
}

bool CWinApp::ProcessShellCommand(CCommandLineInfo &rCmdInfo)
{
  switch (rCmdInfo.m_nShellCommand)
  {
  case CCommandLineInfo::FileNew:
    OnFileNew();
    // OnFileNew returns nothing, so the main window's existence stands for success.
    return m_pMainWnd != nullptr;
  case CCommandLineInfo::FileOpen:
    return m_pDocTemplate != nullptr &&
           m_pDocTemplate->OpenDocumentFile(rCmdInfo.m_strFileName.c_str()) != nullptr;
  default:
    return true;
  }
}

std::string CWinApp::GetProfilePath() const
{
  return AfxProfilePath(m_pszRegistryKey, m_pszProfileName);
}

CString CWinApp::GetProfileString(const char *lpszSection, const char *lpszEntry,
                                  const char *lpszDefault)
{
  const std::string fallback = lpszDefault != nullptr ? lpszDefault : "";
  if (lpszSection == nullptr || lpszEntry == nullptr)
    return fallback;
  return AfxReadProfileString(GetProfilePath(), lpszSection, lpszEntry, fallback);
}

bool CWinApp::WriteProfileString(const char *lpszSection, const char *lpszEntry,
                                 const char *lpszValue)
{
  if (lpszSection == nullptr || lpszEntry == nullptr)
    return false;
  return AfxWriteProfileString(GetProfilePath(), lpszSection, lpszEntry, lpszValue);
}

void CWinApp::OnFileNew()
{
  if (m_pDocTemplate != nullptr)
    m_pDocTemplate->OpenDocumentFile(nullptr);
}

void CWinApp::OnFileOpen()
{
  CFileDialog dialog(true, nullptr, nullptr, OFN_FILEMUSTEXIST, "All Files (*.*)|*.*||",
                     m_pMainWnd);
  if (dialog.DoModal() == IDOK && m_pDocTemplate != nullptr)
    m_pDocTemplate->OpenDocumentFile(dialog.GetPathName().c_str());
}

void CWinApp::OnAppExit()
{
  // Exit takes the same way as closing the window; only without a window is the quit message
  // posted directly.
  if (m_pMainWnd != nullptr)
    m_pMainWnd->OnClose();
  else
    PostQuitMessage(0);
}

// Handles events until the program quits. In script mode it also takes a queued command whenever
// the view has been painted once and no event is pending.
int CWinApp::Run()
{
  bool painted = false;
  while (!m_bQuit)
  {
    if (!painted)
    {
      const CView *view = m_pMainWnd != nullptr ? m_pMainWnd->GetActiveView() : nullptr;
      if (view != nullptr && view->m_bPainted)
      {
        // Stays set from here on, so OnFirstPaint runs once, and before the first script command.
        painted = true;
        OnFirstPaint();
      }
    }
    // A script runs one command at a time, each after every event that the
    // one before caused has been handled.
    if (AfxInScriptMode() && painted && !AfxMessagesPending())
    {
      if (m_script.empty())
      {
        PostQuitMessage(0);
        break;
      }
      const std::string line = m_script.front();
      // The line was copied above because pop_front destroys the queue's own string.
      m_script.pop_front();
      if (!RunScriptCommand(line))
      {
        std::fprintf(stderr, "%s: script command \"%s\" failed\n", m_pszAppName.c_str(),
                     line.c_str());
        m_bScriptFailed = true;
        // A failed command drops the rest of the script, so a later pass finds the queue empty and
        // quits.
        m_script.clear();
      }
      AfxFlushMessages();
      continue;
    }
    if (!AfxPumpMessage())
      break;
  }
  const int status = ExitInstance();
  // ExitInstance runs in either case, but a failed script replaces its status with 2, which
  // differs from the 1 of a failed start.
  return m_bScriptFailed ? 2 : status;
}

bool CWinApp::RunScriptCommand(const std::string &line)
{
  // Only the first blank divides the line, so "open my file.png" gives "open" and "my file.png".
  // Without a blank the whole line is the verb.
  const std::size_t blank = line.find(' ');
  const std::string verb = line.substr(0, blank);
  const std::string argument = blank == std::string::npos ? "" : Trim(line.substr(blank + 1));
  CFrameWnd *frame = m_pMainWnd;
  CView *view = frame != nullptr ? frame->GetActiveView() : nullptr;
  if (frame == nullptr || view == nullptr)
    return false;
  UINT nID = 0;
  if (verb == "open")
  {
    // The Open command runs as the menu runs it; its dialog takes the answer.
    AfxSetScriptFileAnswer(&argument);
    if (!AfxRouteCommand(frame, ID_FILE_OPEN))
      std::fprintf(stderr, "command %u is disabled\n", ID_FILE_OPEN);
    // The answer points to a local string, so it must be withdrawn before this function returns.
    AfxSetScriptFileAnswer(nullptr);
    return true;
  }
  // An identifier that ParseId refuses falls through to the final false and fails the script,
  // whereas a disabled command is only reported and the script goes on.
  if (verb == "cmd" && ParseId(argument, &nID))
  {
    if (!AfxRouteCommand(frame, nID))
      std::fprintf(stderr, "command %u is disabled\n", nID);
    return true;
  }
  if (verb == "key")
    return AfxSendKey(view, argument);
  if (verb == "click")
  {
    int x = 0, y = 0;
    char end = 0;
    // The %c catches text left after the numbers: "10 20" fills two values and passes, "10 20x"
    // fills three and fails.
    return std::sscanf(argument.c_str(), "%d %d%c", &x, &y, &end) == 2 && AfxSendClick(frame, x, y);
  }
  if (verb == "menu")
  {
    frame->OpenMenu(argument.empty() ? -1 : std::atoi(argument.c_str()));
    return true;
  }
  if (verb == "state")
  {
    std::ostringstream enabled, disabled;
    for (const UINT id : frame->GetCommandIds())
      (frame->IsCommandEnabled(id) ? enabled : disabled) << ' ' << id;
    std::printf("title: %s\nview: %s\nenabled:%s\ndisabled:%s\n", frame->GetWindowText().c_str(),
                view->GetStateText().c_str(), enabled.str().c_str(), disabled.str().c_str());
    // Output to a pipe is buffered, so without the flush a reader would not see the state while
    // the program runs.
    std::fflush(stdout);
    return true;
  }
  if (verb == "boxshot")
  {
    AfxSetScriptBoxShot(argument);
    return !argument.empty();
  }
  if (verb == "shot" || verb == "screen")
    return !argument.empty() && AfxWriteWindowPng(verb == "shot" ? view : nullptr, argument);
  // Unlike "cmd", this fails the script if the command cannot be routed.
  if (verb == "quit")
    return AfxRouteCommand(frame, ID_APP_EXIT);
  return false;
}

int AfxWinMain(int argc, char **argv)
{
  CWinApp *app = AfxGetApp();
  if (app == nullptr)
    return 1;
  app->m_argc = argc;
  app->m_argv = argv;
  // The name is settled before the display is opened, because the error message below needs it.
  // One given to the constructor wins over the string table, and "program" is the last resort.
  if (app->m_pszAppName.empty())
    app->m_pszAppName = AfxLoadString(AFX_IDS_APP_TITLE);
  if (app->m_pszAppName.empty())
    app->m_pszAppName = "program";
  if (!AfxOpenDisplay())
  {
    const char *name = std::getenv("DISPLAY");
    std::fprintf(stderr,
                 "%s: cannot open the X display \"%s\"; a display is needed to show images\n",
                 app->m_pszAppName.c_str(), name != nullptr ? name : "");
    return 1;
  }
  if (const char *script = std::getenv("NTQUARLE_SCRIPT"); script != nullptr)
  {
    // Script mode is on even if the variable is empty; Run then quits after the first paint.
    AfxSetScriptMode(true);
    std::string command;
    for (const char *p = script;; p++)
    {
      // The closing null counts as a separator too, so the last command needs none after it. Blank
      // pieces are dropped: "open a.png; ;quit" queues two commands.
      if (*p == ';' || *p == '\n' || *p == '\0')
      {
        if (!Trim(command).empty())
          app->QueueScriptCommand(Trim(command));
        command.clear();
        if (*p == '\0')
          break;
      }
      else
        command += *p;
    }
  }
  // A start that fails ends the program with a failure status.
  int status = 1;
  if (app->InitInstance())
    status = app->Run();
  else
    app->ExitInstance();
  // The windows have to go while the display is still open; the application object's destructor
  // runs only after main and would be too late.
  app->CloseAllDocuments();
  AfxCloseDisplay();
  return status;
}
