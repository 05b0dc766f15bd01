// Pieces the benchmarks share: poses reached by random joint vectors, the
// loop that solves one pose per iteration cycling through them, and the
// options of a full solve as the benchmarks run it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "test_chains.hpp"
#include "vemo_cpp/finalize.hpp"
#include "vemo_cpp/fk.hpp"

namespace vemo_bench {

// n poses of chain c at random joint vectors, drawn from rng in turn.
template <int N>
std::vector<vemo::Pose> ReachablePoses(const vemo::JointConsts<N>& c, int n, vemo_test::Rng& rng) {
  std::vector<vemo::Pose> poses;
  for (int i = 0; i < n; ++i) poses.push_back(vemo::fk<N>(c, vemo_test::RandomQ<N>(rng)));
  return poses;
}

// One solve(i) per iteration, i cycling through 0 .. n - 1 so that the
// branch structure varies from one solve to the next; returns the number of
// solutions found over all iterations.
template <typename Solve>
std::size_t CycleSolves(benchmark::State& state, std::size_t n, Solve&& solve) {
  std::size_t i = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto sols = solve(i);
    found += sols.size();
    benchmark::DoNotOptimize(sols.data());
    i = (i + 1) % n;
  }
  return found;
}

// The counter "solutions": solutions found per iteration.
inline void CountSolutions(benchmark::State& state, std::size_t found) {
  state.counters["solutions"] =
      benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}

// Full-solve options: rescue allowed, 15 refinement iterations, no seed and
// no cap; windings enumerated when asked.
template <int N>
vemo::ArtifactParams<N> FullSolveParams(bool enumerate_windings) {
  vemo::ArtifactParams<N> p{};
  p.allow_rescue = true;
  p.refinement_max_iters = 15;
  p.enumerate_windings = enumerate_windings;
  return p;
}

}  // namespace vemo_bench
