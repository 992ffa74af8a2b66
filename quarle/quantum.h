// Packed sample rows: moving the pixel region of the last cache call to and
// from the byte layouts in which coders read and write files.
#ifndef QUARLE_QUANTUM_H
#define QUARLE_QUANTUM_H

#include <cstddef>

#include "quarle/image.h"

// The layout of one packed pixel; samples stand in the order of the name.
enum QuantumType
{
  IndexQuantum = 0,      // colormap index
  GrayQuantum = 1,       // gray
  IndexAlphaQuantum = 2, // index, alpha
  GrayAlphaQuantum = 3,  // gray, alpha
  RedQuantum = 4,
  CyanQuantum = 5, // the red sample of a CMYK pixel
  GreenQuantum = 6,
  YellowQuantum = 7, // the blue sample of a CMYK pixel
  BlueQuantum = 8,
  MagentaQuantum = 9, // the green sample of a CMYK pixel
  AlphaQuantum = 10,
  BlackQuantum = 11, // the opacity sample of a CMYK pixel
  RGBQuantum = 12,
  RGBAQuantum = 13,
  CMYKQuantum = 14,
  CMYKAQuantum = 15
};

// Samples per pixel of a layout (any value outside the table counts as RGB).
unsigned int GetQuantumSamples(QuantumType quantum);

// Bytes one packed row of the image's current region takes in a layout at the
// image's depth; 0 when the depth is not 8, 16 or 32 or the size overflows.
std::size_t GetQuantumExtent(const Image *image, QuantumType quantum);

// Packs the region of the last GetImagePixels, AcquireImagePixels or
// SetImagePixels call into buffer (length bytes), samples of depth bits,
// big-endian. True on success. False, with the reason in the image's exception
// and nothing written, when the depth is not 8, 16 or 32
// ("ImageDepthNotSupported"), buffer holds fewer bytes than GetQuantumExtent
// ("QuantumBufferTooSmall"), or the layout needs indexes the region lacks.
[[nodiscard]] bool ExportPixelQuantum(Image *image, QuantumType quantum, unsigned char *buffer,
                                      std::size_t length);

// Unpacks buffer (length bytes) into the current region; the caller commits it
// with SyncImagePixels. True, also when bad colormap indexes were met (each is
// recorded as "InvalidColormapIndex" and replaced by 0). Fails like the export
// above, reading nothing past length.
[[nodiscard]] bool ImportPixelQuantum(Image *image, QuantumType quantum,
                                      const unsigned char *buffer, std::size_t length);

#endif
