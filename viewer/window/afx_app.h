// Documents, the single-document template, the command line and the
// application object with its event loop, of the viewer's MFC-shaped layer.
// A program defines one static CWinApp-derived object and calls AfxWinMain
// from main.
#ifndef VIEWER_WINDOW_AFX_APP_H
#define VIEWER_WINDOW_AFX_APP_H

#include <deque>
#include <memory>
#include <string>

#include "viewer/window/afx_wnd.h"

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

// One document, one frame and one view, made on the first open and reused.
class CSingleDocTemplate : public CDocTemplate
{
public:
  using CDocTemplate::CDocTemplate;
  ~CSingleDocTemplate() override;
  CDocument *OpenDocumentFile(const char *lpszPathName) override;

private:
  std::unique_ptr<CDocument> m_pOnlyDoc;
  std::unique_ptr<CFrameWnd> m_pFrame;
};

// What the command line asks for: a new document, or opening one file.
class CCommandLineInfo
{
public:
  enum
  {
    FileNew,
    FileOpen,
    FileNothing
  } m_nShellCommand = FileNew;
  CString m_strFileName;
};

class CWinApp : public CCmdTarget
{
public:
  explicit CWinApp(const char *lpszAppName = nullptr);
  ~CWinApp() override;

  virtual bool InitInstance();
  // The event loop; returns the exit status.
  virtual int Run();
  virtual int ExitInstance();

  // The profile goes to the INI file of this key and the application title.
  void SetRegistryKey(const char *lpszRegistryKey);
  // Reads the standard settings; no recent-file list is kept, whatever the count.
  void LoadStdProfileSettings(UINT nMaxMRU = 4);
  void AddDocTemplate(CDocTemplate *pTemplate);
  void ParseCommandLine(CCommandLineInfo &rCmdInfo);
  bool ProcessShellCommand(CCommandLineInfo &rCmdInfo);
  CString GetProfileString(const char *lpszSection, const char *lpszEntry,
                           const char *lpszDefault = nullptr);
  bool WriteProfileString(const char *lpszSection, const char *lpszEntry, const char *lpszValue);
  // The profile's file ("" when there is no folder for it).
  std::string GetProfilePath() const;

  void OnFileNew();
  void OnFileOpen();
  void OnAppExit();
  // Ends the event loop with the status.
  void PostQuitMessage(int nExitCode);
  // Runs after the first paint of the view.
  virtual void OnFirstPaint() {}
  // Closes the document, its frame and its view.
  void CloseAllDocuments();
  // Adds a command to the script that runs after the first paint.
  void QueueScriptCommand(const std::string &line) { m_script.push_back(line); }

  CFrameWnd *m_pMainWnd = nullptr;
  CString m_pszAppName;
  CString m_pszRegistryKey;
  CString m_pszProfileName;
  int m_argc = 0;
  char **m_argv = nullptr;

  DECLARE_MESSAGE_MAP()

protected:
  std::unique_ptr<CDocTemplate> m_pDocTemplate;
  bool m_bQuit = false;
  int m_nExitCode = 0;
  std::deque<std::string> m_script;
  bool m_bScriptFailed = false;

  bool RunScriptCommand(const std::string &line);
};

CWinApp *AfxGetApp();
CFrameWnd *AfxGetMainWnd();

// True when the program runs a script ("NTQUARLE_SCRIPT"): message boxes and
// dialogs print on standard error and close at once, and file dialogs take
// the script's answer.
bool AfxInScriptMode();
// The answer the script gives the next file dialog (see CFileDialog).
const std::string *AfxScriptFileAnswer();

// The program's entry: opens the display (without one it says so and returns
// 1), starts the application and runs its loop. When "NTQUARLE_SCRIPT" is
// set, its commands, separated by ';' or line ends, run one after another
// once the view has painted: "open PATH" (the Open command with PATH as the
// dialog's answer), "cmd ID" (a menu command), "key NAME" (a key press, as
// "Escape" or "Ctrl+O"), "menu INDEX" (opens a drop-down menu; no index
// closes it), "click X Y" (see AfxSendClick), "state"
// (prints the title, the image state the view reports and the enabled and
// disabled commands on standard output), "shot FILE" (writes the view as a
// PNG), "screen FILE" (the whole screen, menus and all) and "quit". The program ends after the
// script, with status 2 when a command could not be run.
int AfxWinMain(int argc, char **argv);

#endif
