// NtQuarle's view: holds the image, draws its first frame at the top-left
// corner at its own size, and rotates, mirrors or clears it.
#ifndef QUARLE_VIEWER_NTQUARLEVIEW_H
#define QUARLE_VIEWER_NTQUARLEVIEW_H

#include "objectapi/Image.h"
#include "viewer/window/afx_app.h"
#include "viewer/NtQuarleDoc.h"

class CNtQuarleView : public CView
{
protected:
  CNtQuarleView() = default;
  DECLARE_DYNCREATE(CNtQuarleView)

public:
  CNtQuarleDoc *GetDocument() const;
  // Sets the main window's title and draws the image.
  void OnDraw(CDC *pDC) override;
  // "image COLUMNSxROWS", or "no image" when the image is not valid.
  CString GetStateText() const override;
  // Reads the file into the view and shows it, as a choice in the Open
  // dialog does (the folder goes to the profile when the read succeeds).
  void OpenImageFile(const CString &path);

protected:
  void OnFileOpen();
  void OnFlipHorizontal();
  void OnFlipVertical();
  void OnRotate180();
  void OnRotate90();
  void OnRotateMinus90();
  void OnClearImage();
  // Enables a command exactly when the image is valid.
  void EnableIfImageLoaded(CCmdUI *pCmdUI);

  // Runs the image operation; on success draws the result, on failure
  // reports it with the operation's label (the window is not redrawn).
  void Transform(const char *operation, void (Quarle::Image::*method)());
  void Rotate(const char *operation, double degrees);
  // Reads m_path; false (the image not valid, the error shown) on failure.
  bool ReadSelectedImage();
  // Erases the view and copies the image to its top-left corner.
  void DisplayImage();
  // Shows "NtQuarleView function [operation] encountered an error." and the text.
  void ReportViewError(const char *operation, const char *text);

  // The path of the last chosen file.
  CString m_path;
  Quarle::Image m_image;

  DECLARE_MESSAGE_MAP()
};

#endif
