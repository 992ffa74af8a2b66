// NtQuarle, the image viewer: the application and its about box.
#ifndef QUARLE_VIEWER_NTQUARLE_H
#define QUARLE_VIEWER_NTQUARLE_H

#include "viewer/window/afx_app.h"
#include "viewer/window/afx_dialogs.h"

class CNtQuarleApp : public CWinApp
{
public:
  CNtQuarleApp();
  // Profile, document template, library start, command line, main window.
  bool InitInstance() override;
  void OnAppAbout();

  DECLARE_MESSAGE_MAP()
};

class CAboutDlg : public CDialog
{
public:
  CAboutDlg();
};

#endif
