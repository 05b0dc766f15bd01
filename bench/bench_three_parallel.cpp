// Three-parallel closed form on random reachable poses of a UR-like arm and
// of a UR5e written from its DH table.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "test_chains.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/solvers/three_parallel.hpp"

namespace {

// Poses reached by random joint vectors, cycled through so that the branch
// structure varies from one solve to the next.
std::vector<vemo::Pose> ReachablePoses(const vemo::JointConsts<6>& c, int n) {
  vemo_test::Rng rng(7);
  std::vector<vemo::Pose> poses;
  for (int i = 0; i < n; ++i) poses.push_back(vemo::fk<6>(c, vemo_test::RandomQ<6>(rng)));
  return poses;
}

void SolveCycled(benchmark::State& state, const vemo::JointConsts<6>& c, bool refine) {
  const std::vector<vemo::Pose> poses = ReachablePoses(c, 256);
  const vemo::Tolerances tol;
  std::size_t i = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto sols = vemo::three_parallel_solve(c, poses[i], tol, refine, 15);
    found += sols.size();
    benchmark::DoNotOptimize(sols.data());
    i = (i + 1) % poses.size();
  }
  state.counters["solutions"] = benchmark::Counter(
      static_cast<double>(found) / static_cast<double>(state.iterations()));
}

void BM_ThreeParallelSolve(benchmark::State& state) {
  SolveCycled(state, vemo_test::UrLikeArm(state.range(0) != 0), state.range(1) != 0);
}

// A UR5e from its DH table, which the closed form first reads in
// product-of-exponentials form.
void BM_ThreeParallelSolveDh(benchmark::State& state) {
  SolveCycled(state, vemo_test::DhChain(vemo_test::Ur5eDh(), false), false);
}

}  // namespace

// Arguments: {reversed trio tail, refinement allowed}; time is per solve.
BENCHMARK(BM_ThreeParallelSolve)
    ->ArgNames({"reversed", "refine"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kNanosecond);
BENCHMARK(BM_ThreeParallelSolveDh)->Unit(benchmark::kNanosecond);
