# The check programs run as tests: silent success on the committed images, and
# the exact failure lines on the data sets the generator makes to break them.
find_program(QUARLE_PYTHON3 python3)
set(apicheck_source ${CMAKE_SOURCE_DIR}/apichecks)
set(apicheck_runner ${CMAKE_CURRENT_LIST_DIR}/run_check.sh)

# NAME PROGRAM VARIANT CODE [LINE...] [--files NAME...]
function(add_apicheck_test name program variant code)
  add_test(NAME apichecks.${name}
    COMMAND sh ${apicheck_runner} $<TARGET_FILE:${program}> ${apicheck_source} ${variant}
      ${code} ${ARGN})
  # The montage labels are drawn with the DejaVu faces named in type.qrl.
  set_tests_properties(apichecks.${name} PROPERTIES TIMEOUT 300
    ENVIRONMENT "QUARLE_FONT_PATH=${apicheck_source}")
endfunction()

set(apicheck_programs mosaicprobe bufferprobe blendprobe stackprobe flattenprobe)
foreach(program ${apicheck_programs})
  add_apicheck_test(${program}.good ${program} good 0)
endforeach()
add_apicheck_test(blendprobe.current_folder blendprobe cwd 0)

if(QUARLE_PYTHON3)
  foreach(program ${apicheck_programs})
    add_apicheck_test(${program}.no_animation ${program} noanim 1
      "Caught exception: ${program}: UnableToOpenFile (@DIR@/test_image_anim.qiff) [No such file or directory]")
  endforeach()
  add_apicheck_test(mosaicprobe.five_frames mosaicprobe frames5 1
    "Line: 65  Montage columns/rows (640x126) incorrect. (expected 768x126)"
    "1 failures")
  add_apicheck_test(blendprobe.five_frames blendprobe frames5 1
    "Line: 46  Morph images failed, number of frames is 17 rather than 21 as expected."
    "1 failures")
  add_apicheck_test(stackprobe.five_frames stackprobe frames5 1
    "Line: 49  Horizontal append failed, signature = @SIG@"
    "Line: 62  Vertical append failed, signature = @SIG@"
    "2 failures"
    --files stackprobe_horizontal_out.qiff stackprobe_vertical_out.qiff)
  add_apicheck_test(mosaicprobe.labelled_frame mosaicprobe label 1
    "Line: 52  Montage geometry (128x145) is incorrect (expected 128x126)"
    "Line: 65  Montage columns/rows (768x145) incorrect. (expected 768x126)"
    "Line: 101  Montage geometry (66x89) is incorrect (expected 66x70)."
    "Line: 114  Montage columns/rows (132x89) incorrect. (expected 132x70)"
    "4 failures")
  add_apicheck_test(stackprobe.one_pixel stackprobe pixel 1
    "Line: 49  Horizontal append failed, signature = @SIG@"
    "Line: 62  Vertical append failed, signature = @SIG@"
    "2 failures"
    --files stackprobe_horizontal_out.qiff stackprobe_vertical_out.qiff)
  add_apicheck_test(bufferprobe.full_buffer bufferprobe big 1
    "Failed to read file @DIR@/test_image.qiff for input!")
endif()

# The committed images are exactly what the generator writes.
if(QUARLE_PYTHON3)
  add_test(NAME apichecks.images_match_generator
    COMMAND sh -c "d=$(mktemp -d) && python3 \"$1/make_test_images.py\" --out \"$d\" >/dev/null &&
      cmp \"$d/test_image_anim.qiff\" \"$1/test_image_anim.qiff\" &&
      cmp \"$d/test_image.qiff\" \"$1/test_image.qiff\"; s=$?; rm -rf \"$d\"; exit $s"
      sh ${apicheck_source})
endif()
