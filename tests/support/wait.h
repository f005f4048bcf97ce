#pragma once
// Waiting in tests for what another thread brings about, and the deadline a test's
// client call runs under.

#include <chrono>
#include <thread>

#include "common/context.h"

namespace corvane::testsupport {

// True as soon as `f()` is; polls every 10 ms for about ten seconds, then asks once more.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// A context that ends `ms` milliseconds from now.
inline Context timeout(int ms = 10000) {
  return Context::withTimeout(Context::background(), std::chrono::milliseconds(ms));
}

}  // namespace corvane::testsupport
