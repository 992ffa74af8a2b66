// NtQuarle's empty document.
#include "viewer/NtQuarleDoc.h"

// Adds nothing to CDocument except creation by class; serializing does nothing.
IMPLEMENT_DYNCREATE(CNtQuarleDoc, CDocument)

bool CNtQuarleDoc::OnNewDocument()
{
  return CDocument::OnNewDocument();
}

void CNtQuarleDoc::Serialize(CArchive &) {}
