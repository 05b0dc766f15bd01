// Tests of the fork-join helper: worker counts, which thread runs which item,
// nested calls, exceptions on both paths and failing thread starts.
#include "vemo_cpp/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "test_util.hpp"

namespace test_parallel {

namespace {

using vemo::parallel_for;
using vemo::parallel_in_region;
using Range = std::pair<std::uint64_t, std::uint64_t>;

// Sets the thread cap for one test and puts the previous value back.
using CapGuard = vemo_test::ThreadCapGuard;

// Where and in which order each item ran.
struct ItemLog {
  explicit ItemLog(std::size_t n) : thread(n), pos(n), in_region(n), runs(n) {
    for (auto& r : runs) r = 0;
  }
  std::vector<std::thread::id> thread;
  std::vector<int> pos;  // index of the item among those its thread ran in this call
  std::vector<char> in_region;
  std::vector<std::atomic<int>> runs;
};

thread_local int t_items_run = 0;

void Record(ItemLog& log, std::uint64_t i) {
  log.thread[i] = std::this_thread::get_id();
  log.pos[i] = t_items_run++;
  log.in_region[i] = parallel_in_region() ? 1 : 0;
  ++log.runs[i];
}

// The maximal runs of consecutive items that ran on one thread.
std::vector<Range> ChunksOf(const ItemLog& log) {
  std::vector<Range> out;
  const std::size_t n = log.thread.size();
  std::size_t lo = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i == n || log.thread[i] != log.thread[lo]) {
      out.emplace_back(lo, i);
      lo = i;
    }
  }
  return out;
}

TEST(ParallelWorkerCount, CapHardwareAndItemCount) {
  struct Case {
    std::uint32_t cap;
    std::uint64_t n;
    unsigned hw;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {0, 16, 0, 1},  {0, 16, 8, 8},   {0, 3, 8, 3},   {1, 16, 8, 1},
      {4, 16, 8, 4},  {5, 16, 8, 5},   {7, 16, 8, 7},  {16, 16, 8, 16},
      {40, 16, 8, 16}, {4, 0, 8, 1},  {4, 1, 8, 1},   {0xFFFFFFFFu, 1ull << 40, 8, 0xFFFFFFFFu},
  };
  for (const Case& k : cases) {
    int queries = 0;
    const std::uint32_t got = vemo::parallel_detail::worker_count(k.cap, k.n, [&] {
      ++queries;
      return k.hw;
    });
    EXPECT_EQ(got, k.expected) << "cap " << k.cap << " n " << k.n << " hw " << k.hw;
    // The hardware is asked in automatic mode only, and then every time.
    EXPECT_EQ(queries, k.cap == 0 ? 1 : 0) << "cap " << k.cap;
  }
}

TEST(ParallelWorkerCount, AutomaticAgainAfterReset) {
  CapGuard guard(3);
  EXPECT_EQ(vemo::parallel_worker_count(16), 3u);
  vemo::set_max_threads(0);
  EXPECT_EQ(vemo::parallel_thread_cap().load(), 0u);
  const unsigned hw = std::thread::hardware_concurrency();
  EXPECT_EQ(vemo::parallel_worker_count(16), std::min<std::uint64_t>(16, hw == 0 ? 1 : hw));
}

TEST(ParallelFor, ChunksAndThreadsPerCap) {
  auto ranges = [](std::initializer_list<Range> r) { return std::vector<Range>(r); };
  struct Case {
    std::uint32_t cap;
    std::vector<Range> chunks;
  };
  std::vector<Range> singles;
  for (std::uint64_t i = 0; i < 16; ++i) singles.emplace_back(i, i + 1);
  const std::vector<Case> cases = {
      {1, ranges({{0, 16}})},
      {2, ranges({{0, 8}, {8, 16}})},
      {3, ranges({{0, 6}, {6, 12}, {12, 16}})},
      {4, ranges({{0, 4}, {4, 8}, {8, 12}, {12, 16}})},
      // Five workers give chunks of 4; the fifth range is empty, so only
      // three threads start.
      {5, ranges({{0, 4}, {4, 8}, {8, 12}, {12, 16}})},
      {7, ranges({{0, 3}, {3, 6}, {6, 9}, {9, 12}, {12, 15}, {15, 16}})},
      {8, ranges({{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 10}, {10, 12}, {12, 14}, {14, 16}})},
      {16, singles},
      {100, singles},
  };
  for (const Case& k : cases) {
    CapGuard guard(k.cap);
    ItemLog log(16);
    t_items_run = 0;
    parallel_for(16, [&](std::uint64_t i) { Record(log, i); }, 2);

    SCOPED_TRACE("cap " + std::to_string(k.cap));
    EXPECT_EQ(ChunksOf(log), k.chunks);
    std::map<std::thread::id, int> threads;
    for (std::size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(log.runs[i].load(), 1) << "item " << i;
      ++threads[log.thread[i]];
    }
    // One thread per chunk, the caller running chunk 0; each thread runs
    // its chunk in ascending order.
    EXPECT_EQ(threads.size(), k.chunks.size());
    EXPECT_EQ(log.thread[0], std::this_thread::get_id());
    for (const Range& r : k.chunks) {
      for (std::uint64_t i = r.first; i < r.second; ++i) {
        EXPECT_EQ(log.pos[i], static_cast<int>(i - r.first)) << "item " << i;
        // A parallel call marks every chunk as a region; a serial one none.
        EXPECT_EQ(log.in_region[i], k.cap == 1 ? 0 : 1) << "item " << i;
      }
    }
    EXPECT_FALSE(parallel_in_region());
  }
}

TEST(ParallelFor, NothingRunsForZeroItems) {
  CapGuard guard(4);
  int calls = 0;
  parallel_for(0, [&](std::uint64_t) { ++calls; }, 2);
  EXPECT_EQ(calls, 0);
}

TEST(ParallelFor, BelowMinimumSizeRunsSeriallyWithoutRegion) {
  CapGuard guard(4);
  for (const auto& [n, min_n] : {std::pair<std::uint64_t, std::uint64_t>{1, 2}, {3, 4}}) {
    ItemLog log(n);
    t_items_run = 0;
    parallel_for(n, [&](std::uint64_t i) { Record(log, i); }, min_n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(log.thread[i], std::this_thread::get_id()) << "n " << n << " item " << i;
      EXPECT_EQ(log.pos[i], static_cast<int>(i));
      EXPECT_EQ(log.in_region[i], 0);
    }
  }
}

TEST(ParallelFor, NestedCallRunsSeriallyOnItsThread) {
  CapGuard guard(4);
  constexpr std::size_t kOuter = 8, kInner = 6;
  std::vector<std::vector<std::thread::id>> inner(kOuter, std::vector<std::thread::id>(kInner));
  std::vector<std::thread::id> outer(kOuter);
  std::vector<char> still_in_region(kOuter, 0);
  parallel_for(
      kOuter,
      [&](std::uint64_t i) {
        outer[i] = std::this_thread::get_id();
        parallel_for(kInner, [&](std::uint64_t j) { inner[i][j] = std::this_thread::get_id(); }, 2);
        still_in_region[i] = parallel_in_region() ? 1 : 0;
      },
      2);
  for (std::size_t i = 0; i < kOuter; ++i) {
    for (std::size_t j = 0; j < kInner; ++j) EXPECT_EQ(inner[i][j], outer[i]) << i << "," << j;
    EXPECT_EQ(still_in_region[i], 1) << i;
  }
  EXPECT_NE(outer[0], outer[kOuter - 1]);
  EXPECT_FALSE(parallel_in_region());
}

TEST(ParallelFor, CallerAlreadyInRegionRunsSeriallyAndKeepsFlag) {
  CapGuard guard(4);
  parallel_in_region() = true;
  ItemLog log(16);
  t_items_run = 0;
  parallel_for(16, [&](std::uint64_t i) { Record(log, i); }, 2);
  const bool flag_after = parallel_in_region();
  parallel_in_region() = false;
  EXPECT_TRUE(flag_after);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(log.thread[i], std::this_thread::get_id());
    EXPECT_EQ(log.pos[i], static_cast<int>(i));
  }
}

struct ItemError : std::runtime_error {
  explicit ItemError(std::uint64_t i) : std::runtime_error("item"), index(i) {}
  std::uint64_t index;
};

TEST(ParallelFor, ParallelExceptionSkipsOnlyTheRestOfItsChunk) {
  // cap 4 over 16 items: chunks [0,4) on the caller, [4,8), [8,12), [12,16).
  struct Case {
    std::vector<std::uint64_t> throwing;
    std::vector<std::uint64_t> skipped;
  };
  const Case cases[] = {
      {{5}, {6, 7}},
      {{1}, {2, 3}},            // on the calling thread's chunk
      {{5, 9}, {6, 7, 10, 11}}, // two chunks: exactly one exception survives
  };
  for (const Case& k : cases) {
    CapGuard guard(4);
    std::vector<std::atomic<int>> runs(16);
    for (auto& r : runs) r = 0;
    std::uint64_t caught = 99;
    try {
      parallel_for(
          16,
          [&](std::uint64_t i) {
            ++runs[i];
            for (std::uint64_t t : k.throwing) {
              if (t == i) throw ItemError(i);
            }
          },
          2);
      ADD_FAILURE() << "no exception";
    } catch (const ItemError& e) {
      caught = e.index;
    }
    EXPECT_FALSE(parallel_in_region());
    bool known = false;
    for (std::uint64_t t : k.throwing) known = known || t == caught;
    EXPECT_TRUE(known) << "caught item " << caught;
    for (std::uint64_t i = 0; i < 16; ++i) {
      bool skip = false;
      for (std::uint64_t s : k.skipped) skip = skip || s == i;
      EXPECT_EQ(runs[i].load(), skip ? 0 : 1) << "item " << i;
    }
  }
}

TEST(ParallelFor, SerialExceptionLeavesAtOnce) {
  // Serial because of the cap, and serial because the caller is in a region:
  // either way the later items never run and the flag is as before.
  for (const bool in_region : {false, true}) {
    CapGuard guard(in_region ? 4 : 1);
    parallel_in_region() = in_region;
    int runs = 0;
    EXPECT_THROW(parallel_for(
                     16,
                     [&](std::uint64_t i) {
                       ++runs;
                       if (i == 2) throw ItemError(i);
                     },
                     2),
                 ItemError);
    const bool flag_after = parallel_in_region();
    parallel_in_region() = false;
    EXPECT_EQ(runs, 3) << "in_region " << in_region;
    EXPECT_EQ(flag_after, in_region);
  }
}

// Starts threads like the library, but fails the start with index fail_at.
struct FailingStarter {
  int fail_at;
  bool bad_alloc;
  int starts = 0;
  std::vector<Range> started;
  template <typename Runner>
  std::thread operator()(const Runner& run, std::uint64_t lo, std::uint64_t hi) {
    if (starts++ == fail_at) {
      if (bad_alloc) throw std::bad_alloc();
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    started.emplace_back(lo, hi);
    return vemo::parallel_detail::StdThreadStarter{}(run, lo, hi);
  }
};

// A failed start leaves its chunk and the later ones to the calling thread:
// every item still runs once, so the call succeeds as it does under cap 1;
// only an item's own exception is reported.
TEST(ParallelFor, FailedThreadStartRunsTheRestOnTheCaller) {
  // cap 4 over 16 items: chunks [0,4), [4,8), [8,12), [12,16).
  struct Case {
    int fail_at;
    bool bad_alloc;
    std::vector<Range> started;
    int throwing_item;  // -1: none
  };
  const Case cases[] = {
      {0, false, {}, -1},
      {1, false, {{4, 8}}, -1},
      {2, true, {{4, 8}, {8, 12}}, -1},
      {1, true, {{4, 8}}, 9},  // an item of a chunk left to the caller
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("fail_at " + std::to_string(k.fail_at) + ", throwing item " +
                 std::to_string(k.throwing_item));
    CapGuard guard(4);
    FailingStarter start{k.fail_at, k.bad_alloc, 0, {}};
    std::vector<std::thread::id> thread(16);
    std::vector<std::atomic<int>> runs(16);
    for (auto& r : runs) r = 0;
    auto fn = [&](std::uint64_t i) {
      // A slow first item per worker chunk: the call must wait for it.
      if (i % 4 == 0 && i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      thread[i] = std::this_thread::get_id();
      ++runs[i];
      if (static_cast<int>(i) == k.throwing_item) throw std::out_of_range("item");
    };
    bool item_error = false;
    bool other_error = false;
    try {
      vemo::parallel_detail::fork_join(16, fn, 2, start);
    } catch (const std::out_of_range&) {
      item_error = true;
    } catch (...) {
      other_error = true;
    }
    EXPECT_FALSE(other_error);
    EXPECT_EQ(item_error, k.throwing_item >= 0);
    EXPECT_FALSE(parallel_in_region());
    EXPECT_EQ(start.started, k.started);
    for (std::uint64_t i = 0; i < 16; ++i) {
      // The throwing item ends the rest of its own chunk only.
      const bool skipped = k.throwing_item >= 0 && static_cast<int>(i) > k.throwing_item &&
                           static_cast<int>(i) / 4 == k.throwing_item / 4;
      EXPECT_EQ(runs[i].load(), skipped ? 0 : 1) << "item " << i;
      if (skipped) continue;
      bool on_worker = false;
      for (const Range& r : k.started) on_worker = on_worker || (r.first <= i && i < r.second);
      if (on_worker) {
        EXPECT_NE(thread[i], std::this_thread::get_id()) << "item " << i;
      } else {
        EXPECT_EQ(thread[i], std::this_thread::get_id()) << "item " << i;
      }
    }
  }
}

}  // namespace

}  // namespace test_parallel
