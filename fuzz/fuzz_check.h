// FUZZ_CHECK: the property checks of the fuzz targets. A failed check prints
// what failed and aborts, which libFuzzer reports as a crash (and keeps the
// input) and which fails the replay under ctest.
#ifndef CORVANE_FUZZ_FUZZ_CHECK_H_
#define CORVANE_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, what)                                    \
  do {                                                                 \
    if (!(condition)) {                                                \
      std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, \
                   __LINE__, #condition, what);                        \
      std::abort();                                                    \
    }                                                                  \
  } while (0)

#endif  // CORVANE_FUZZ_FUZZ_CHECK_H_
