// How a fuzz target reports a broken property: it names the target and the property on
// standard error and aborts, which libFuzzer keeps as a crash input.
#pragma once

#include <cstdio>
#include <cstdlib>

#ifndef DBFRAME_FUZZ_TARGET
#define DBFRAME_FUZZ_TARGET "fuzz"
#endif

namespace {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", DBFRAME_FUZZ_TARGET, what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

}  // namespace
