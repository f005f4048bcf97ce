#pragma once
// Waiting in tests for what another thread brings about, and the deadline a test's
// client call runs under.

#include <chrono>
#include <thread>

#include "common/context.h"

namespace corvane::testsupport {

// True as soon as `f()` is; asks every `every` until `bound` has passed, then once more.
template <class F>
bool eventually(F f, std::chrono::milliseconds bound = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(every);
  }
  return f();
}

// Asks `get` until it returns `want` or `bound` has passed, as eventually() does, and
// gives the last answer, for a test to compare and show.
template <class F>
auto eventuallyEquals(F get, const decltype(get())& want,
                      std::chrono::milliseconds bound = std::chrono::seconds(30),
                      std::chrono::milliseconds every = std::chrono::milliseconds(200)) {
  decltype(get()) got = get();
  eventually([&] { return (got = get()) == want; }, bound, every);
  return got;
}

// A context that ends `ms` milliseconds from now.
inline Context timeout(int ms = 10000) {
  return Context::withTimeout(Context::background(), std::chrono::milliseconds(ms));
}

}  // namespace corvane::testsupport
