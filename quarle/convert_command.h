// The convert command: input names and option words as on a command line, the
// output name last; every image read, processed and written to the output.
#ifndef QUARLE_CONVERT_COMMAND_H
#define QUARLE_CONVERT_COMMAND_H

#include "quarle/error.h"
#include "quarle/image.h"

// Runs the words of argv (the program name first, the output name last):
// options are checked and their settings stored in image_info as they come,
// inputs are read, the options are applied to the images of each group of
// inputs, and every image is written to the output name. With metadata, the
// "%w,%h,%m" text (or the -format text) of the first image written is appended,
// with "\n", to *metadata, a heap text: "%w" and "%h" are its size as read
// (before any option changed it), "%m" the format written. "-list WORD"
// prints a table and answers true at once. A first word "-concatenate" joins
// files instead (ConcatenateImages).
// True on success; false with the reason in exception.
bool ConvertCommand(ImageInfo *image_info, int argc, const char *const *argv, char **metadata,
                    ExceptionInfo *exception);

// Joins the files named after argv[1] up to the last word, byte for byte, into
// the file the last word names, and deletes the inputs once the output is
// complete and closed. True when every input was copied whole; false with the
// reason in exception otherwise, and then every input stays.
bool ConcatenateImages(int argc, const char *const *argv, ExceptionInfo *exception);

#endif
