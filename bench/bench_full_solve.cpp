// Native full six-joint solves per pose, for both closed-form families, with
// and without limits and seed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "bench_util.hpp"
#include "test_chains.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/solvers/spherical_two_parallel.hpp"
#include "vemo_cpp/solvers/three_parallel.hpp"

namespace {

// range(0): family (0 three-parallel, 1 spherical wrist); range(1): limits
// on every joint, joint 1 spanning two turns; range(2): seed; range(3): the
// solution cap (-1 none; with limits and a seed a cap runs the top-k search
// over joint 1's windings).
void BM_FullSolve(benchmark::State& state) {
  const bool spherical = state.range(0) != 0;
  const vemo::JointConsts<6> c = spherical ? vemo_test::IndustrialArm() : vemo_test::UrLikeArm();
  vemo_test::Rng rng(9);
  std::vector<vemo::Pose> poses;
  std::vector<vemo::JointVec<6>> seeds;
  for (int i = 0; i < 128; ++i) {
    const auto q = vemo_test::RandomQ<6>(rng, 2.5);
    poses.push_back(vemo::fk<6>(c, q));
    seeds.push_back(q + vemo::JointVec<6>::Constant(0.05));
  }
  vemo::JointLimits<6> lim{};
  vemo::ArtifactParams<6> p = vemo_bench::FullSolveParams<6>(true);
  p.max_solutions = static_cast<int>(state.range(3));
  if (state.range(1) != 0) {
    p.respect_limits = true;
    for (int j = 0; j < 6; ++j) {
      lim.present[j] = true;
      lim.lo[j] = j == 0 ? -2 * M_PI : -3.0;
      lim.hi[j] = j == 0 ? 2 * M_PI : 3.0;
    }
  }
  p.has_seed = state.range(2) != 0;
  const vemo::Tolerances tol;
  vemo_bench::CycleSolves(state, poses.size(), [&](std::size_t i) {
    p.q_seed = seeds[i];
    return spherical ? vemo::spherical_two_parallel_artifact_solve(c, lim, poses[i], p, tol)
                     : vemo::three_parallel_artifact_solve(c, lim, poses[i], p, tol);
  });
}

// A target 100 m beyond the arm's reach, with limits and a seed: nothing
// can verify, and the rescue's reach gate turns it away.
void BM_FullSolveOutOfReach(benchmark::State& state) {
  const bool spherical = state.range(0) != 0;
  const vemo::JointConsts<6> c = spherical ? vemo_test::IndustrialArm() : vemo_test::UrLikeArm();
  vemo_test::Rng rng(9);
  vemo::Pose T = vemo::fk<6>(c, vemo_test::RandomQ<6>(rng, 2.5));
  T(0, 3) += 100.0;
  vemo::JointLimits<6> lim{};
  vemo::ArtifactParams<6> p = vemo_bench::FullSolveParams<6>(false);
  p.respect_limits = true;
  for (int j = 0; j < 6; ++j) {
    lim.present[j] = true;
    lim.lo[j] = -3.0;
    lim.hi[j] = 3.0;
  }
  p.has_seed = true;
  p.q_seed = vemo::JointVec<6>::Constant(0.1);
  const vemo::Tolerances tol;
  for (auto _ : state) {
    const auto sols = spherical ? vemo::spherical_two_parallel_artifact_solve(c, lim, T, p, tol)
                                : vemo::three_parallel_artifact_solve(c, lim, T, p, tol);
    benchmark::DoNotOptimize(sols.data());
  }
}

}  // namespace

BENCHMARK(BM_FullSolveOutOfReach)->ArgName("spherical")->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_FullSolve)
    ->ArgNames({"spherical", "limits", "seed", "cap"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}, {-1}})
    ->Args({0, 1, 1, 2})
    ->Args({1, 1, 1, 2})
    ->Unit(benchmark::kMicrosecond);
