# Helpers that keep each package's CMakeLists.txt to a few lines.
#
#   korvantile_library(NAME SOURCES a.cc b.cc DEPS other_lib ...)
#     one static library per package directory, target korvantile_<NAME>,
#     alias korvantile::<NAME>; includes resolve from the source root
#     ("internal/errors/error.h").
#   korvantile_test(NAME SOURCES a_test.cc b_test.cc DEPS ...)
#     one GoogleTest binary per package, registered with CTest, run from its
#     package directory so that testdata/ is at hand; its sources compiled
#     KORVANTILE_UNITY_TESTS to a unit; nothing without KORVANTILE_TESTS
#     (a package guards what it adds to the test with if(TARGET NAME)).
#   korvantile_bench(NAME SOURCES a_bench.cc DEPS ...)
#     one Google Benchmark binary, built by default, run by hand.
#
# Every library and test compiles against one of two shared precompiled
# headers (the heavy standard headers; those plus GoogleTest), which keeps the
# build time of the whole tree close to the time of its own code. A header is
# only used by targets compiled with the same flags, so every target links the
# two libraries that add flags of their own (threads, fmt).
set(KORVANTILE_COMMON_DEPS Threads::Threads fmt::fmt)

add_library(korvantile_pch_std OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cc)
target_include_directories(korvantile_pch_std PRIVATE ${PROJECT_SOURCE_DIR})
target_precompile_headers(korvantile_pch_std PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch_std.h)

target_link_libraries(korvantile_pch_std PRIVATE ${KORVANTILE_COMMON_DEPS})

if(KORVANTILE_TESTS)
  add_library(korvantile_pch_test OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cc)
  target_link_libraries(korvantile_pch_test PRIVATE GTest::gtest GTest::gmock ${KORVANTILE_COMMON_DEPS})
  target_include_directories(korvantile_pch_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_precompile_headers(korvantile_pch_test PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch_test.h)
endif()

function(korvantile_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(korvantile_${name} STATIC ${ARG_SOURCES})
  add_library(korvantile::${name} ALIAS korvantile_${name})
  target_include_directories(korvantile_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(korvantile_${name} PUBLIC ${ARG_DEPS} ${KORVANTILE_COMMON_DEPS})
  target_precompile_headers(korvantile_${name} REUSE_FROM korvantile_pch_std)
endfunction()

function(korvantile_test name)
  if(NOT KORVANTILE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main ${KORVANTILE_COMMON_DEPS})
  target_precompile_headers(${name} REUSE_FROM korvantile_pch_test)
  if(KORVANTILE_UNITY_TESTS GREATER 0)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON
                                             UNITY_BUILD_BATCH_SIZE ${KORVANTILE_UNITY_TESTS})
  endif()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

function(korvantile_bench name)
  if(NOT KORVANTILE_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark ${KORVANTILE_COMMON_DEPS})
  target_precompile_headers(${name} REUSE_FROM korvantile_pch_std)
endfunction()

# Adds every sub-directory of the current one that holds a CMakeLists.txt,
# in byte order, so that a new package needs no edit of its parent.
function(korvantile_add_packages)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
