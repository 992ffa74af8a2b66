// The enhanced-metafile player: reads the header and plays the common
// drawing records through a drawing context onto a canvas.
#ifndef CODERS_EMF_PLAYER_H
#define CODERS_EMF_PLAYER_H

#include <cstdint>
#include <span>
#include <string>

#include "quarle/image.h"

// What the player needs of the EMR_HEADER record.
struct EMFHeader
{
  std::int32_t frame_left; // the picture's frame, in hundredths of a millimetre
  std::int32_t frame_top;
  std::int32_t frame_right;
  std::int32_t frame_bottom;
  std::int32_t device_width; // the reference device, in pixels
  std::int32_t device_height;
  std::int32_t millimetres_width; // the reference device, in millimetres
  std::int32_t millimetres_height;
  std::uint32_t header_size; // bytes of the header record
};

// Reads the header at the start of data; false when it is not an enhanced
// metafile header or gives a frame or reference device of no extent.
bool ReadEMFHeader(std::span<const unsigned char> data, EMFHeader *header);

// Plays the records of data onto image, whose size and background are set:
// the frame fills the canvas. The numbers of the record types that could not
// be played go to skipped, separated by blanks. False when memory runs out.
bool PlayEMFRecords(std::span<const unsigned char> data, const EMFHeader &header, Image *image,
                    std::string *skipped);

#endif
