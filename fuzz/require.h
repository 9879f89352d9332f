// The fuzz targets' check: a property that must hold for every input. A
// failure names the line and the condition, then aborts, so that libFuzzer
// (or the corpus replay) keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

#define Require(cond)                                                         \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
      std::abort();                                                           \
    }                                                                         \
  } while (0)
