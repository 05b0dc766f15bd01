// The process-wide worker-thread cap of the fork-join helper.
#pragma once

#include <atomic>
#include <cstdint>

namespace vemo {

// 0 = hardware concurrency, 1 = serial, k >= 2 = at most k threads per call
// (the calling thread included). Lives for the whole process.
inline std::atomic<std::uint32_t>& parallel_thread_cap() {
  static std::atomic<std::uint32_t> cap{0};
  return cap;
}

inline void set_max_threads(std::uint32_t n) {
  parallel_thread_cap().store(n, std::memory_order_relaxed);
}

}  // namespace vemo
