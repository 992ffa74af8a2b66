// The one-line summary of a frame (DescribeImage without verbose), kept apart
// from the full report so that the read and write dispatch can print it.
#ifndef QUARLE_DESCRIBE_LINE_H
#define QUARLE_DESCRIBE_LINE_H

#include <cstdio>

#include "quarle/image.h"

// Writes the one-line summary of the frame to file and flushes it; the frame's
// timer is read and left running.
void DescribeImageLine(Image *image, std::FILE *file);
// Minutes and whole seconds (rounded up) of an elapsed time, as the summary
// and the report print them.
void SplitElapsed(double elapsed, long *minutes, long *seconds);

#endif
