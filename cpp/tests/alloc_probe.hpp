// Counts every heap allocation of a test binary: operator new calls and
// Eigen's own mallocs (Eigen checks its malloc permission through
// eigen_assert, which is kept active here). Include it first, before any
// Eigen header, in exactly one source file of the test executable.
#pragma once

#define EIGEN_RUNTIME_NO_MALLOC
#include <atomic>
#include <cstdlib>
#include <new>

namespace alloc_probe {
inline std::atomic<long> eigen_mallocs{0};
inline std::atomic<long> news{0};
}  // namespace alloc_probe

#define eigen_assert(x)                       \
  do {                                        \
    if (!(x)) ::alloc_probe::eigen_mallocs++; \
  } while (false)

void* operator new(std::size_t n) {
  alloc_probe::news++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Not inlined, so that the compiler does not pair a visible new with free.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
