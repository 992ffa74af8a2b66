// NtQuarle's document: empty; the view holds the image.
#ifndef QUARLE_VIEWER_NTQUARLEDOC_H
#define QUARLE_VIEWER_NTQUARLEDOC_H

#include "viewer/window/afx_app.h"

class CNtQuarleDoc : public CDocument
{
protected:
  CNtQuarleDoc() = default;
  DECLARE_DYNCREATE(CNtQuarleDoc)

public:
  bool OnNewDocument() override;
  // Stores and loads nothing.
  void Serialize(CArchive &ar) override;
};

#endif
