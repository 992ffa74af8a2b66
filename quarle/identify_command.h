// The identify command, which describes every frame of the files it names, and
// the commands that need a window system, which this library has not.
#ifndef QUARLE_IDENTIFY_COMMAND_H
#define QUARLE_IDENTIFY_COMMAND_H

#include <span>

#include "quarle/error.h"
#include "quarle/image.h"

// Reads every input name of argv (the program name first; no output name) and
// describes each frame: the standard description on standard output, or with
// -format the expanded format text and "\n" appended to *metadata (nothing
// without metadata). Frames of scene 0 are numbered in order across all files.
// Inputs are pinged unless -verbose or a format escape that needs the pixels
// ("%#", "%k", "%z") asks for a full read. "-list WORD" prints a table and
// answers true at once. True when every input was read; false with the reason
// in exception otherwise.
bool IdentifyCommand(ImageInfo *image_info, int argc, const char *const *argv, char **metadata,
                     ExceptionInfo *exception);

// The window-system commands: each records MissingDelegateError
// "XWindowLibraryIsNotAvailable" and answers false.
bool XWindowCommandStub1(ImageInfo *image_info, int argc, const char *const *argv, char **metadata,
                         ExceptionInfo *exception);
bool XWindowCommandStub2(ImageInfo *image_info, int argc, const char *const *argv, char **metadata,
                         ExceptionInfo *exception);
bool XWindowCommandStub3(ImageInfo *image_info, int argc, const char *const *argv, char **metadata,
                         ExceptionInfo *exception);

// A command entry point, as every command front end has it.
using CommandHandler = bool (*)(ImageInfo *image_info, int argc, const char *const *argv,
                                char **metadata, ExceptionInfo *exception);

// The library's command table in its order: the first window-system command,
// composite, convert, the second window-system command, identify, the third
// window-system command, montage, varnate.
std::span<const CommandHandler> GetCommandTable();

#endif
