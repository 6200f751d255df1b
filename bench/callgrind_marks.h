// valgrind's callgrind marks, where its header is installed: BENCH_HAVE_CALLGRIND says
// whether the benchmarks can switch collection on and off around a measured section.
#pragma once

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define BENCH_HAVE_CALLGRIND 1
#else
#define BENCH_HAVE_CALLGRIND 0
#endif
