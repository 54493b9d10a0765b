# Helpers that keep each package's CMakeLists.txt to a few lines.
#
#   korvantile_library(NAME SOURCES a.cc b.cc DEPS other_lib ...)
#     one static library per package directory, target korvantile_<NAME>,
#     alias korvantile::<NAME>; includes resolve from the source root
#     ("internal/errors/error.h").
#   korvantile_test(NAME SOURCES a_test.cc DEPS ...)
#     one GoogleTest binary registered with CTest, run from its package
#     directory so that testdata/ is at hand.
#   korvantile_bench(NAME SOURCES a_bench.cc DEPS ...)
#     one Google Benchmark binary, built by default, run by hand.

function(korvantile_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(korvantile_${name} STATIC ${ARG_SOURCES})
  add_library(korvantile::${name} ALIAS korvantile_${name})
  target_include_directories(korvantile_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(korvantile_${name} PUBLIC ${ARG_DEPS})
endfunction()

function(korvantile_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

function(korvantile_bench name)
  if(NOT KORVANTILE_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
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
