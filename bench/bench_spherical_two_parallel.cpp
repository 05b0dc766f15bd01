// Spherical-wrist two-parallel closed form on random reachable poses of an
// industrial arm, with and without a lateral offset, and of an IRB2400-like
// arm written from its DH table.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "bench_util.hpp"
#include "test_chains.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/solvers/spherical_two_parallel.hpp"

namespace {

void SolveCycled(benchmark::State& state, const vemo::JointConsts<6>& c) {
  vemo_test::Rng rng(8);
  const std::vector<vemo::Pose> poses = vemo_bench::ReachablePoses<6>(c, 256, rng);
  const vemo::Tolerances tol;
  vemo_bench::CycleSolves(state, poses.size(), [&](std::size_t i) {
    return vemo::spherical_two_parallel_solve(c, poses[i], tol, false, 15);
  });
}

void BM_SphericalTwoParallelSolve(benchmark::State& state) {
  SolveCycled(state, vemo_test::IndustrialArm(state.range(0) != 0 ? 0.1 : 0.0));
}

// The closed form first reads a DH chain in product-of-exponentials form.
void BM_SphericalTwoParallelSolveDh(benchmark::State& state) {
  SolveCycled(state, vemo_test::DhChain(vemo_test::Irb2400LikeDh(), false));
}

}  // namespace

BENCHMARK(BM_SphericalTwoParallelSolve)->ArgName("lateral")->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_SphericalTwoParallelSolveDh)->Unit(benchmark::kNanosecond);
