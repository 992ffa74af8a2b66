// NtQuarle's main frame: no tool bar and no status bar.
#ifndef QUARLE_VIEWER_MAINFRM_H
#define QUARLE_VIEWER_MAINFRM_H

#include "viewer/window/afx_wnd.h"

class CMainFrame : public CFrameWnd
{
protected:
  CMainFrame() = default;
  DECLARE_DYNCREATE(CMainFrame)

public:
  bool PreCreateWindow(CREATESTRUCT &cs) override;
  // -1 when the frame's own creation fails, 0 otherwise.
  int OnCreate(LPCREATESTRUCT lpCreateStruct) override;
};

#endif
