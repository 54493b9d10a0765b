// FUZZ_CHECK(condition, detail) ends a fuzz run with a report when a property
// of the reader under test does not hold: libFuzzer keeps the input that did
// it as a finding, like a crash. `detail` is anything std::string can be
// built from. Fuzz targets only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(condition, detail)                                                          \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "%s:%d: property broken: %s: %s\n", __FILE__, __LINE__, #condition, \
                   std::string(detail).c_str());                                               \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)
