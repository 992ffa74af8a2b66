// The montage command: the images named in an argument vector laid out as one
// montage, which is written to the output name.
#ifndef QUARLE_MONTAGE_COMMAND_H
#define QUARLE_MONTAGE_COMMAND_H

#include "quarle/error.h"
#include "quarle/image.h"

// Runs the words of argv (the program name first, the output name last):
// every input name is read (once per scene of -scenes, its one "%d" taking the
// scene number, else ".N" appended), the option words before each group of
// inputs are applied to it, all images are laid out as one montage with the
// settings the options collected, and the options after the last input are
// applied to the montage, which is written to the output name. -frame and
// -tile set the montage's frame and tile layout and never reach the images
// (the command works on its own copy of argv; the caller's stays as it was).
// With metadata, the "%w,%h,%m" text (or the -format text) of the montage is
// appended to *metadata as by ConvertCommand; the montage counts as read at
// the size it was laid out ("%w" and "%h"), before the options after the last
// input. True on success; false with the reason in exception.
bool MontageCommand(ImageInfo *image_info, int argc, const char *const *argv, char **metadata,
                    ExceptionInfo *exception);

#endif
