// Spherical-shoulder core and full solve per pose (plain and polished) on
// random reachable poses of the two builder arms; needs VEMO_FIXTURE_DIR.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "bench_util.hpp"
#include "spherical_shoulder_arms.hpp"
#include "vemo_cpp/solvers/spherical_shoulder.hpp"

namespace {

void BM_SphericalShoulderCore(benchmark::State& state) {
  const auto arm = vemo_test::LoadShoulderArm(vemo_test::ShoulderArmNames()[static_cast<std::size_t>(state.range(0))]);
  const bool polished = state.range(1) != 0;
  vemo_test::Rng rng(8);
  const std::vector<vemo::Pose> poses = vemo_bench::ReachablePoses<7>(arm.c, 64, rng);
  const std::size_t found = vemo_bench::CycleSolves(state, poses.size(), [&](std::size_t i) {
    return vemo::spherical_shoulder_core(arm.c, arm.sh, poses[i], polished, 20);
  });
  vemo_bench::CountSolutions(state, found);
}

// The full solve without limits (core, finalisation, seed stage), with
// limits of +-2 pi on every joint, and (limits 2) in a box that sends it to
// the in-limits search.
void BM_SphericalShoulderFullSolve(benchmark::State& state) {
  const auto arm = vemo_test::LoadShoulderArm(vemo_test::ShoulderArmNames()[static_cast<std::size_t>(state.range(0))]);
  const bool polished = state.range(1) != 0;
  vemo::ArtifactParams<7> p = vemo_bench::FullSolveParams<7>(false);
  p.respect_limits = state.range(2) != 0;
  vemo::JointLimits<7> lim{};
  for (int i = 0; i < 7; ++i) {
    lim.lo[i] = -2 * M_PI;
    lim.hi[i] = 2 * M_PI;
    lim.present[i] = true;
  }
  vemo_test::Rng rng(9);
  const std::vector<vemo::Pose> poses = vemo_bench::ReachablePoses<7>(arm.c, 64, rng);
  std::vector<vemo::Pose> box_poses;
  std::vector<vemo::JointLimits<7>> boxes;
  for (int i = 0; i < 64; ++i) {
    vemo::JointVec<7> q = vemo_test::RandomQ<7>(rng);
    q[6] = 0.8;  // between two of the core's samples
    box_poses.push_back(vemo::fk<7>(arm.c, q));
    // limits 2: a box of +-0.2 rad around the configuration, which no core
    // sample meets, so that the in-limits search runs.
    vemo::JointLimits<7> box = lim;
    for (int j = 0; j < 7; ++j) {
      box.lo[j] = q[j] - 0.2;
      box.hi[j] = q[j] + 0.2;
    }
    boxes.push_back(box);
  }
  vemo_bench::CycleSolves(state, poses.size(), [&](std::size_t i) {
    const bool box = state.range(2) == 2;
    return vemo::spherical_shoulder_artifact_solve(
        arm.c, arm.sh, box ? boxes[i] : lim, box ? box_poses[i] : poses[i], p, polished);
  });
}

}  // namespace

BENCHMARK(BM_SphericalShoulderFullSolve)
    ->ArgNames({"arm", "polished", "limits"})
    ->Args({0, 0, 0})
    ->Args({0, 1, 0})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 0, 1})
    ->Args({0, 0, 2})
    ->Args({0, 1, 2})
    ->Args({1, 0, 2})
    ->Args({1, 1, 2})
    ->Unit(benchmark::kMicrosecond);

// arm 0: spherical wrist, 1: offset wrist.
BENCHMARK(BM_SphericalShoulderCore)
    ->ArgNames({"arm", "polished"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);
