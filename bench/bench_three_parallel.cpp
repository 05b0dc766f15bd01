// Three-parallel closed form on random reachable poses of a UR-like arm and
// of a UR5e written from its DH table.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "bench_util.hpp"
#include "test_chains.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/solvers/three_parallel.hpp"

namespace {

void SolveCycled(benchmark::State& state, const vemo::JointConsts<6>& c, bool refine) {
  vemo_test::Rng rng(7);
  const std::vector<vemo::Pose> poses = vemo_bench::ReachablePoses<6>(c, 256, rng);
  const vemo::Tolerances tol;
  const std::size_t found = vemo_bench::CycleSolves(state, poses.size(), [&](std::size_t i) {
    return vemo::three_parallel_solve(c, poses[i], tol, refine, 15);
  });
  vemo_bench::CountSolutions(state, found);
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
