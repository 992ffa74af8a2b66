// Image description: the one-line summary and the labelled report that the
// identify command and verbose reading print for one frame.
#ifndef QUARLE_DESCRIBE_H
#define QUARLE_DESCRIBE_H

#include <cstdio>

#include "quarle/image.h"

// Writes a description of the frame to file and flushes it: one line when
// verbose is 0, else the full report (which first computes the frame's
// signature and colour count). The frame's timer is read and left running.
// Of the names of a visual directory held in the frame, only those that can
// mean nothing but an existing local file are read; the others are listed.
void DescribeImage(Image *image, std::FILE *file, bool verbose);

#endif
