// The coder modules, in the fixed order in which the static module list
// registers them. Each CODER row names a module NAME whose coders/ source
// defines RegisterNAMEImage and UnregisterNAMEImage; EMPTY_MODULE keeps the
// slot of a module that registers nothing. Adding a coder module is one row
// here; its formats are the rows of its own registration table.
#ifndef CODERS_CODER_LIST_H
#define CODERS_CODER_LIST_H

// Expands CODER(NAME) for every module and EMPTY_MODULE() for the empty slot,
// in registration order.
#define QUARLE_CODER_LIST(CODER, EMPTY_MODULE)                                                     \
  CODER(ART)                                                                                       \
  CODER(AVI)                                                                                       \
  CODER(AVS)                                                                                       \
  CODER(BMP)                                                                                       \
  CODER(CAPTION)                                                                                   \
  CODER(CLIPBOARD)                                                                                 \
  CODER(CMYK)                                                                                      \
  CODER(CUT)                                                                                       \
  CODER(DCM)                                                                                       \
  CODER(DIB)                                                                                       \
  CODER(DPS)                                                                                       \
  CODER(DPX)                                                                                       \
  CODER(EMF)                                                                                       \
  CODER(EPT)                                                                                       \
  CODER(FAX)                                                                                       \
  CODER(FITS)                                                                                      \
  EMPTY_MODULE()                                                                                   \
  CODER(GIF)                                                                                       \
  CODER(GRAY)                                                                                      \
  CODER(GRADIENT)                                                                                  \
  CODER(HISTOGRAM)                                                                                 \
  CODER(HTML)                                                                                      \
  CODER(ICON)                                                                                      \
  CODER(JBIG)                                                                                      \
  CODER(JPEG)                                                                                      \
  CODER(JP2)                                                                                       \
  CODER(LABEL)                                                                                     \
  CODER(QUARLE)                                                                                    \
  CODER(MAP)                                                                                       \
  CODER(MAT)                                                                                       \
  CODER(MATTE)                                                                                     \
  CODER(META)                                                                                      \
  CODER(QIFF)                                                                                      \
  CODER(MONO)                                                                                      \
  CODER(QPC)                                                                                       \
  CODER(MPEG)                                                                                      \
  CODER(QPR)                                                                                       \
  CODER(QSL)                                                                                       \
  CODER(MTV)                                                                                       \
  CODER(QVG)                                                                                       \
  CODER(NULL)                                                                                      \
  CODER(OTB)                                                                                       \
  CODER(PALM)                                                                                      \
  CODER(PATTERN)                                                                                   \
  CODER(PCD)                                                                                       \
  CODER(PCL)                                                                                       \
  CODER(PCX)                                                                                       \
  CODER(PDB)                                                                                       \
  CODER(PDF)                                                                                       \
  CODER(PICT)                                                                                      \
  CODER(PIX)                                                                                       \
  CODER(PLASMA)                                                                                    \
  CODER(PNG)                                                                                       \
  CODER(PNM)                                                                                       \
  CODER(PREVIEW)                                                                                   \
  CODER(PS)                                                                                        \
  CODER(PS2)                                                                                       \
  CODER(PS3)                                                                                       \
  CODER(PSD)                                                                                       \
  CODER(PWP)                                                                                       \
  CODER(RGB)                                                                                       \
  CODER(RLA)                                                                                       \
  CODER(RLE)                                                                                       \
  CODER(SCT)                                                                                       \
  CODER(SFW)                                                                                       \
  CODER(SGI)                                                                                       \
  CODER(STEGANO)                                                                                   \
  CODER(SUN)                                                                                       \
  CODER(SVG)                                                                                       \
  CODER(TGA)                                                                                       \
  CODER(TIFF)                                                                                      \
  CODER(TILE)                                                                                      \
  CODER(TIM)                                                                                       \
  CODER(TTF)                                                                                       \
  CODER(TXT)                                                                                       \
  CODER(UIL)                                                                                       \
  CODER(URL)                                                                                       \
  CODER(UYVY)                                                                                      \
  CODER(VICAR)                                                                                     \
  CODER(VID)                                                                                       \
  CODER(VIFF)                                                                                      \
  CODER(WBMP)                                                                                      \
  CODER(WMF)                                                                                       \
  CODER(WPG)                                                                                       \
  CODER(X)                                                                                         \
  CODER(XBM)                                                                                       \
  CODER(XC)                                                                                        \
  CODER(XCF)                                                                                       \
  CODER(XPM)                                                                                       \
  CODER(XWD)                                                                                       \
  CODER(YUV)

#endif
