// A check that holds for every input; a violation aborts so the fuzzer (or
// the replay) reports the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define ORVANE_FUZZ_CHECK(condition)                                                  \
  do {                                                                               \
    if (!(condition)) {                                                              \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                  \
    }                                                                                \
  } while (false)
