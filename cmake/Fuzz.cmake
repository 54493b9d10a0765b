# Coverage-guided fuzz targets (libFuzzer), built only with
# -DKORVANTILE_FUZZ=ON under clang, everything instrumented and checked by
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   korvantile_fuzz(NAME SOURCES a_fuzz.cc DEPS korvantile::pkg ...
#                   [MAX_LEN bytes] [RUNS n] [TIMEOUT seconds] [RSS_MB mb])
#     one fuzz binary beside its package. Its seeds are the files under the
#     package's testdata/fuzz/NAME/, its dictionary testdata/fuzz/NAME.dict
#     when there is one. The short run CI makes is registered with CTest under
#     the label "fuzz": RUNS inputs from a fixed seed, no corpus written.
#
# Bounds are properties: an input that runs longer than TIMEOUT seconds, or
# makes the process grow past RSS_MB, is a finding like a crash. MAX_LEN keeps
# inputs small enough that a cost growing faster than the size shows within
# the timeout, and that the memory a small multiple of MAX_LEN may take stays
# far below RSS_MB. The short run CI makes allows each input
# KORVANTILE_FUZZ_CI_SLACK times TIMEOUT: CI machines are small and loaded,
# and a sanitized build there runs many times slower than where a target is
# fuzzed at length, which keeps TIMEOUT itself.
#
# `fuzz_targets` builds them all; scripts/fuzz runs one at length.
set(KORVANTILE_FUZZ_DEFAULT_RUNS 20000)
set(KORVANTILE_FUZZ_DEFAULT_MAX_LEN 4096)
set(KORVANTILE_FUZZ_DEFAULT_TIMEOUT 10)
set(KORVANTILE_FUZZ_DEFAULT_RSS_MB 1024)
set(KORVANTILE_FUZZ_CI_SLACK 6)

if(KORVANTILE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KORVANTILE_FUZZ needs clang (CXX=clang++-19 CC=clang-19)")
  endif()
  if(KORVANTILE_ASAN OR KORVANTILE_TSAN)
    message(FATAL_ERROR "KORVANTILE_FUZZ brings its own sanitizers")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -gline-tables-only)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzz_targets)
endif()

function(korvantile_fuzz name)
  if(NOT KORVANTILE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "MAX_LEN;RUNS;TIMEOUT;RSS_MB" "SOURCES;DEPS" ${ARGN})
  foreach(knob MAX_LEN RUNS TIMEOUT RSS_MB)
    if(NOT ARG_${knob})
      set(ARG_${knob} ${KORVANTILE_FUZZ_DEFAULT_${knob}})
    endif()
  endforeach()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ${KORVANTILE_COMMON_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_precompile_headers(${name} REUSE_FROM korvantile_pch_std)
  add_dependencies(fuzz_targets ${name})

  set(data ${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz)
  set(options -max_len=${ARG_MAX_LEN} -timeout=${ARG_TIMEOUT} -rss_limit_mb=${ARG_RSS_MB})
  if(EXISTS ${data}/${name}.dict)
    list(APPEND options -dict=${data}/${name}.dict)
  endif()
  # What scripts/fuzz needs to run the target at length.
  file(GLOB seeds ${data}/${name}/*)
  list(JOIN seeds "," seed_list)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}.seeds "${seed_list}")
  list(JOIN options " " option_text)
  # One line, ended, as the shell's read takes it.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}.options "${option_text}\n")

  set(seed_option)
  if(seeds)
    set(seed_option -seed_inputs=@${CMAKE_CURRENT_BINARY_DIR}/${name}.seeds)
  endif()
  math(EXPR ci_timeout "${ARG_TIMEOUT} * ${KORVANTILE_FUZZ_CI_SLACK}")
  add_test(NAME ${name}
           COMMAND ${name} ${options} -timeout=${ci_timeout} ${seed_option} -runs=${ARG_RUNS}
                   -seed=1
                   -print_final_stats=1 -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}-)
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()
