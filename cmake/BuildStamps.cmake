# Writes the build stamps header (script mode: cmake -P).
#
# Inputs: SOURCE_DIR, OUT, VERSION (the project version), COMPILER, TARGET.
# The version text is <VERSION>~dev.<commit count>.g<short commit>. The file is
# rewritten, with a new build time, only when that text changes, so the stamps
# stay fixed for a commit and a rebuild of the same commit relinks nothing.
find_package(Git QUIET)
set(commit "unknown")
set(version_text "${VERSION}~dev")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE head
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE head_rc)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE count
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE count_rc)
  if(head_rc EQUAL 0 AND count_rc EQUAL 0 AND head)
    set(commit "${head}")
    set(version_text "${VERSION}~dev.${count}.g${head}")
  endif()
endif()

set(version_line "#define KORVANTILE_VERSION_TEXT \"${version_text}\"")
if(EXISTS ${OUT})
  file(STRINGS ${OUT} old_lines REGEX "^#define KORVANTILE_VERSION_TEXT ")
  if(old_lines STREQUAL version_line)
    return()
  endif()
endif()

string(TIMESTAMP build_time "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE ${OUT}.tmp
"// Generated when the program is built; do not edit.
#pragma once
${version_line}
#define KORVANTILE_COMMIT \"${commit}\"
#define KORVANTILE_BUILD_TIME \"${build_time}\"
#define KORVANTILE_COMPILER \"${COMPILER}\"
#define KORVANTILE_TARGET \"${TARGET}\"
")
file(RENAME ${OUT}.tmp ${OUT})
