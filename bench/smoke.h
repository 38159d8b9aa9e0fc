// A smoke run (`scripts/bench --smoke`, part of `make test`) only shows that each benchmark still
// works: a measurement of fixed length shrinks to a token size there.
#pragma once

#include <cstdlib>

inline bool SmokeRun() {
  const char* v = std::getenv("QUILLON_BENCH_SMOKE");
  return v != nullptr && *v != '\0' && *v != '0';
}

// full in a real run, smoke in a smoke run.
template <typename T>
T Sized(T full, T smoke) {
  return SmokeRun() ? smoke : full;
}
