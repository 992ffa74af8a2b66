// The varnate command: every file it names is read, processed by the option
// words written before it, and written back in its place.
#ifndef QUARLE_VARNATE_COMMAND_H
#define QUARLE_VARNATE_COMMAND_H

#include "quarle/error.h"
#include "quarle/image.h"

// Runs the words of argv (the program name first; no output name): each input
// name is read, the option words before it (back to the input before the
// last option) are applied, and the result is written under the same name, or
// with -format under the name with that format's extension. A file is
// replaced only by a complete, successful write: the new file is written
// beside it and renamed over it. "+map" gives the frames of each file one
// colormap. "-list WORD" prints a table and answers true at once. metadata is
// not used. True when every file was read and written; false with the reason
// in exception otherwise (a refused option stops at once, after the files
// before it are written).
bool VarnateCommand(ImageInfo *image_info, int argc, const char *const *argv, char **metadata,
                    ExceptionInfo *exception);

#endif
