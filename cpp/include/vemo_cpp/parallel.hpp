// Fork-join helper of the library: per-call worker threads, the process-wide
// thread cap and the per-thread region flag that serialises nested calls.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

// True while the calling thread runs a chunk of a parallel call; a
// parallel_for started from there runs serially on that thread.
inline bool& parallel_in_region() {
  thread_local bool in_region = false;
  return in_region;
}

namespace parallel_detail {

// min(max(n, 1), cap), where a cap of 0 means the hardware concurrency (read
// afresh on every call, 1 when the platform reports 0).
template <typename HwQuery>
std::uint32_t worker_count(std::uint32_t cap, std::uint64_t n, HwQuery&& hardware_concurrency) {
  if (cap == 0) {
    const unsigned hw = hardware_concurrency();
    cap = hw == 0 ? 1u : static_cast<std::uint32_t>(hw);
  }
  const std::uint64_t items = std::max<std::uint64_t>(n, 1);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(items, cap));
}

// Starts one worker running run(lo, hi). Tests substitute a starter that
// fails on purpose; the library always uses this one.
struct StdThreadStarter {
  template <typename Runner>
  std::thread operator()(const Runner& run, std::uint64_t lo, std::uint64_t hi) const {
    return std::thread(run, lo, hi);
  }
};

}  // namespace parallel_detail

// Number of threads (the caller included) a parallel call over n items uses.
inline std::uint32_t parallel_worker_count(std::uint64_t n) {
  return parallel_detail::worker_count(parallel_thread_cap().load(std::memory_order_relaxed), n,
                                       [] { return std::thread::hardware_concurrency(); });
}

namespace parallel_detail {

template <typename Fn, typename Starter>
void fork_join(std::uint64_t n, Fn& fn, std::uint64_t min_n, Starter& start) {
  if (n == 0) return;
  std::uint32_t workers = 1;
  if (n >= min_n && !parallel_in_region()) workers = parallel_worker_count(n);
  if (workers == 1) {
    for (std::uint64_t i = 0; i < n; ++i) fn(i);
    return;
  }

  const std::uint64_t chunk = (n + workers - 1) / workers;
  std::exception_ptr first_err;
  std::mutex err_mtx;
  auto keep_first = [&err_mtx, &first_err](std::exception_ptr e) noexcept {
    std::lock_guard<std::mutex> lock(err_mtx);
    if (!first_err) first_err = std::move(e);
  };
  // Lets nothing out: an exception ends the rest of this chunk only.
  auto run_range = [&fn, &keep_first](std::uint64_t lo, std::uint64_t hi) noexcept {
    parallel_in_region() = true;
    try {
      for (std::uint64_t i = lo; i < hi; ++i) fn(i);
    } catch (...) {
      keep_first(std::current_exception());
    }
  };

  // Reserved before any thread exists, so appending a handle cannot throw and
  // a failure here simply propagates.
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);

  // A worker that cannot be started (thread creation or its start record
  // failing) must not end the call while started workers still use this
  // frame: its chunk and every later one run on the caller instead. All the
  // work is then done, so the start failure itself is not reported; only an
  // item's own exception is.
  std::uint32_t unstarted = workers;  // first chunk index left to the caller
  for (std::uint32_t w = 1; w < workers; ++w) {
    const std::uint64_t lo = std::min<std::uint64_t>(n, w * chunk);
    const std::uint64_t hi = std::min<std::uint64_t>(n, lo + chunk);
    if (lo >= hi) continue;
    try {
      pool.emplace_back(start(run_range, lo, hi));
    } catch (...) {
      unstarted = w;
      break;
    }
  }

  bool& flag = parallel_in_region();
  const bool outer = flag;
  run_range(0, std::min<std::uint64_t>(n, chunk));
  for (std::uint32_t w = unstarted; w < workers; ++w) {
    const std::uint64_t lo = std::min<std::uint64_t>(n, w * chunk);
    const std::uint64_t hi = std::min<std::uint64_t>(n, lo + chunk);
    if (lo < hi) run_range(lo, hi);
  }
  flag = outer;

  for (std::thread& t : pool) t.join();
  if (first_err) std::rethrow_exception(first_err);
}

}  // namespace parallel_detail

// Calls fn(i) for every i in [0, n) and returns when all calls have finished.
// Serial on the caller when n < min_n, inside a parallel region or when only
// one worker is allowed; otherwise the items are cut into contiguous chunks,
// the caller runs the first and one new thread each further one. fn is shared
// by reference between the threads and must only write data of its own index.
// The first exception captured ends the rest of its chunk and is rethrown
// once every thread has been joined; on the serial path it leaves at once.
template <typename Fn>
void parallel_for(std::uint64_t n, Fn&& fn, std::uint64_t min_n) {
  parallel_detail::StdThreadStarter start;
  parallel_detail::fork_join(n, fn, min_n, start);
}

}  // namespace vemo
