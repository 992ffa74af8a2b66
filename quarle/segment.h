// Colour segmentation: scale-space analysis of the red, green and blue
// histograms, then fuzzy c-means classification of the pixels.
#ifndef QUARLE_SEGMENT_H
#define QUARLE_SEGMENT_H

#include "quarle/image.h"

// Reduces the image in place to one colour per cluster (a PseudoClass image),
// analysing it in colorspace (then back to RGB). cluster_threshold is the
// percentage rule that drops small clusters; a smoothing_threshold of 0 acts
// as 1. verbose prints the cluster statistics on standard output. True, or
// false with the reason in the image's exception record (also when no cluster
// holds a pixel).
bool SegmentImage(Image *image, ColorspaceType colorspace, bool verbose, double cluster_threshold,
                  double smoothing_threshold);

// One threshold level per channel from the same analysis: red, green and blue
// in thresholds[0..2] and 0 in thresholds[3]. False, with every level 0 and
// the reason in exception, when the analysis fails or no cluster holds a
// pixel.
bool GetSegmentThresholds(const Image *image, double cluster_threshold, double smoothing_threshold,
                          double thresholds[4], ExceptionInfo *exception);

#endif
