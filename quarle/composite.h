// Compositing: one image combined into another, in place, under one of the
// compositing operators.
#ifndef QUARLE_COMPOSITE_H
#define QUARLE_COMPOSITE_H

#include "quarle/image.h"

// Combines composite_image into image with its top-left corner at (x_offset,
// y_offset); only the overlap changes, and image becomes DirectClass (except
// for NoComposite, which changes nothing). The arguments of Threshold
// ("amount x threshold"), Modulate ("percent") and Displace ("horizontal x
// vertical") come from composite_image's geometry text. True when done; false
// when a row cannot be read, fetched or committed, Displace cannot copy the
// source, or the time limit has passed (ResourceLimitError "TimeLimitExceeded")
// (the reason is in image's exception).
[[nodiscard]] bool CompositeImage(Image *image, CompositeOperator compose,
                                  const Image *composite_image, long x_offset, long y_offset);

#endif
