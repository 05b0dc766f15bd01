// Native joint-lock seven-joint full solves per pose, with Raghavan-Roth and
// with Husty-Pfurner sub-chains, serial and under the automatic thread cap.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench_util.hpp"
#include "jointlock_fixture.hpp"
#include "test_chains.hpp"
#include "vemo_cpp/parallel.hpp"

namespace {

// range(0): 0 Raghavan-Roth, 1 Husty-Pfurner; range(1): thread cap (1 serial,
// 0 automatic); range(2): locked configuration of the fixture (0: joint 0,
// 2: joint 3).
void BM_JointlockSolve(benchmark::State& state) {
  const bool hp = state.range(0) != 0;
  const auto saved = vemo::parallel_thread_cap().load();
  vemo::set_max_threads(static_cast<std::uint32_t>(state.range(1)));
  const vemo_test::LockedArm arm(vemo_test::JointlockFixture(), static_cast<int>(state.range(2)));
  vemo_test::Rng rng(4);
  std::vector<vemo::Pose> poses;
  for (std::size_t i = 0; i < 32; ++i) {
    vemo::JointVec<7> q = vemo_test::RandomQ<7>(rng);
    q[arm.jl.lock_idx] = arm.jl.q_lock[i % 16];
    poses.push_back(vemo::fk<7>(arm.c, q));
  }
  const vemo::ArtifactParams<7> p = vemo_bench::FullSolveParams<7>(false);
  const vemo::JointLimits<7> lim{};
  const std::size_t found = vemo_bench::CycleSolves(state, poses.size(), [&](std::size_t i) {
    return hp ? arm.Hp(poses[i], lim, p) : arm.Rr(poses[i], lim, p);
  });
  vemo_bench::CountSolutions(state, found);
  vemo::set_max_threads(saved);
}

BENCHMARK(BM_JointlockSolve)
    ->ArgNames({"hp", "cap", "cfg"})
    ->ArgsProduct({{0, 1}, {1, 0}, {0, 2}})
    ->Unit(benchmark::kMicrosecond);

// Time to report a lock the method cannot solve, serial. Husty-Pfurner
// (range(0) 1): the last lock's constants are those of an arm with parallel
// axes 2-3 (hp fixture arm 6), so every lock's geometry is checked first.
// Raghavan-Roth (range(0) 0): every lock has the constants of the arm whose
// first two axes meet, singular for every angle of the linearity joint, so
// all 16 eliminations run to their verdict on the caller's target.
void BM_JointlockGeometryError(benchmark::State& state) {
  const bool hp = state.range(0) != 0;
  const auto saved = vemo::parallel_thread_cap().load();
  vemo::set_max_threads(1);
  vemo_test::LockedArm arm(vemo_test::JointlockFixture(), 0);
  static const auto hp_arms = vemo_test::LoadHpArms();
  static const vemo_test::RrArm meet = vemo_test::LoadSpecialRrArm("meet");
  if (hp) {
    arm.hp[15] = hp_arms[6].hp;
  } else {
    for (std::size_t i = 0; i < 16; ++i) {
      arm.rr[i] = meet.rr;
      arm.coeffs[i] = vemo_test::TensorCoeffs{&meet.tensor};
    }
  }
  vemo_test::Rng rng(4);
  vemo::JointVec<7> q = vemo_test::RandomQ<7>(rng);
  q[arm.jl.lock_idx] = arm.jl.q_lock[3];
  const vemo::Pose T = vemo::fk<7>(arm.c, q);
  const vemo::ArtifactParams<7> p = vemo_bench::FullSolveParams<7>(false);
  const vemo::JointLimits<7> lim{};
  for (auto _ : state) {
    bool refused = false;
    std::vector<vemo::Solution<7>> sols;
    if (hp) {
      vemo::HpStatus st = vemo::HpStatus::Ok;
      sols = vemo::jointlock_hp_artifact_solve<16>(arm.c, arm.jl, arm.hp, arm.sub, lim, T, p, &st);
      refused = st != vemo::HpStatus::Ok;
    } else {
      std::array<vemo::RrStatus, 16> st{};
      sols = vemo::jointlock_artifact_solve<16>(arm.c, arm.jl, arm.rr, arm.coeffs, lim, T, p, &st);
      refused = st[0] == vemo::RrStatus::SingularElimination;
    }
    if (!refused) state.SkipWithError("not refused");
    benchmark::DoNotOptimize(sols.data());
  }
  vemo::set_max_threads(saved);
}

BENCHMARK(BM_JointlockGeometryError)->ArgName("hp")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
