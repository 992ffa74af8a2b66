// The whole procedural interface of the library: one include for a program.
//
// The modules of quarle/ stand on six floors, listed here from the bottom up.
// A module includes headers of its own floor and the floors below it, never
// of a floor above (.ci/check-layers reads the floors from this file). The
// modules named after "Also on this floor:" have no public header here. A
// floor that calls up does so through hooks alone, each named under its floor
// as "setter (caller) -> installed function (callee, its floor)";
// InstallQuarleHooks in quarle/startup.h installs them all, and InitializeQuarle
// runs it first.
#ifndef QUARLE_QUARLE_H
#define QUARLE_QUARLE_H

// Floor 1, base: memory, errors, text, file names, random numbers, resources, logging
// and the configuration reader.
// Also on this floor: cpu, library_locks, pixel_pool, utility_private.
// Hooks from this floor:
//   SetStringAllocationFailure (utility) -> StringAllocationFailed (error, floor 1);
//   SetConfigureSearchLogger (configure) -> LogConfigureSearch (log, floor 1);
//   SetAccessLogger (path) -> LogAccessTest (log, floor 1);
//   SetRandomSeedEvent (random) -> DistillTemporaryFileName (resource, floor 1);
//   SetMemoryRoomHook (resource) -> TrimPixelMemoryPool (pixel_pool, floor 1);
//   SetMessageLookup (error) -> GetLocaleMessage (catalogue, floor 3);
//   detail::SetGlobSubimageCheck (path) -> GlobNamesSubimage (read_write, floor 4);
//   SetFatalExitHook (error) -> the teardown before exit (startup, floor 5).
#include "quarle/base_types.h"
#include "quarle/base64.h"
#include "quarle/configure.h"
#include "quarle/digest.h"
#include "quarle/error.h"
#include "quarle/hashmap.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"
#include "quarle/path.h"
#include "quarle/random.h"
#include "quarle/resource.h"
#include "quarle/semaphore.h"
#include "quarle/spawn.h"
#include "quarle/timer.h"
#include "quarle/token.h"
#include "quarle/utility.h"

// Floor 2, records: images, their blobs, pixel cache and its row door, lists and attributes.
// Also on this floor: blob_file, blob_private, blob_replace, blob_stall, cache_nexus,
// cache_private, handles, packed_row_kernels, rows.
// Hooks from this floor:
//   SetBlobSupportQuery (blob) -> GetFormatBlobSupport (format, floor 3).
#include "quarle/attribute.h"
#include "quarle/attribute_profile.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/cache_persist.h"
#include "quarle/geometry.h"
#include "quarle/image.h"
#include "quarle/image_record.h"
#include "quarle/list.h"
#include "quarle/packed_row.h"
#include "quarle/profile.h"
#include "quarle/quantum.h"
#include "quarle/signature.h"

// Floor 3, registries and configuration: formats, modules, magic, the message catalogue
// and the type registry.
// Also on this floor: record_registry.
#include "quarle/catalogue.h"
#include "quarle/format.h"
#include "quarle/magic.h"
#include "quarle/module.h"
#include "quarle/registry.h"
#include "quarle/type.h"

// Floor 4, colour: colours, colour spaces and quantizing, and what reads, writes and
// describes images on top of them (their texts name colours and count them).
// Also on this floor: composite_kernels, describe_line, gray_row_kernels, read_write_private,
// rowloop, write_dispatch.
#include "quarle/color.h"
#include "quarle/colorspace.h"
#include "quarle/composite.h"
#include "quarle/read_write.h"
#include "quarle/convert_blob.h"
#include "quarle/delegate.h"
#include "quarle/describe.h"
#include "quarle/enhance.h"
#include "quarle/color_noise.h"
#include "quarle/image_utility.h"
#include "quarle/quantize.h"
#include "quarle/stream.h"
#include "quarle/translate.h"

// Floor 5, operations and drawing: the image operations and the drawing core.
// Also on this floor: convolve_kernels, convolve_kernels_shared, convolve_kernels_vector,
// convolve_blur_kernels, convolve_blur_pass_kernels, convolve_sharpen_kernels, effect_frame,
// fx_kernels, neighbourhood, neighbourhood_kernels, polygon_kernels, primitive, resize_kernels,
// shear_kernels, threshold, threshold_kernels, transform_kernels.
#include "quarle/annotate.h"
#include "quarle/compress.h"
#include "quarle/decorate.h"
#include "quarle/draw.h"
#include "quarle/drawing_wand.h"
#include "quarle/effect.h"
#include "quarle/fx.h"
#include "quarle/montage.h"
#include "quarle/paint.h"
#include "quarle/pixels.h"
#include "quarle/polygon.h"
#include "quarle/render.h"
#include "quarle/resize.h"
#include "quarle/segment.h"
#include "quarle/shear.h"
#include "quarle/startup.h"
#include "quarle/stroke.h"
#include "quarle/trace.h"
#include "quarle/transform.h"

// Floor 6, option layer: the command-line drivers and option checks.
// Also on this floor: command_list, command_operations, command_private, option_check.
#include "quarle/command.h"
#include "quarle/composite_command.h"
#include "quarle/convert_command.h"
#include "quarle/deprecate.h"
#include "quarle/identify_command.h"
#include "quarle/montage_command.h"
#include "quarle/varnate_command.h"

#endif
