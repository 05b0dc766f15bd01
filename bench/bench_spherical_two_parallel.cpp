// Spherical-wrist two-parallel closed form on random reachable poses of an
// industrial arm, with and without a lateral offset.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "test_chains.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/solvers/spherical_two_parallel.hpp"

namespace {

void BM_SphericalTwoParallelSolve(benchmark::State& state) {
  const vemo::JointConsts<6> c = vemo_test::IndustrialArm(state.range(0) != 0 ? 0.1 : 0.0);
  vemo_test::Rng rng(8);
  std::vector<vemo::Pose> poses;
  for (int i = 0; i < 256; ++i) poses.push_back(vemo::fk<6>(c, vemo_test::RandomQ<6>(rng)));
  const vemo::Tolerances tol;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto sols = vemo::spherical_two_parallel_solve(c, poses[i], tol, false, 15);
    benchmark::DoNotOptimize(sols.data());
    i = (i + 1) % poses.size();
  }
}

}  // namespace

BENCHMARK(BM_SphericalTwoParallelSolve)->ArgName("lateral")->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);
