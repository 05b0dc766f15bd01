// Forward kinematics and spatial Jacobian of random chains.
#include <benchmark/benchmark.h>

#include "test_chains.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/newton.hpp"

namespace {

template <int N>
void BM_Fk(benchmark::State& state) {
  vemo_test::Rng rng(1);
  const auto c = vemo_test::RandomChain<N>(rng);
  auto q = vemo_test::RandomQ<N>(rng);
  for (auto _ : state) {
    benchmark::DoNotOptimize(q);
    vemo::Pose T = vemo::fk<N>(c, q);
    benchmark::DoNotOptimize(T);
  }
}

// Six-joint arms as they are usually written: product-of-exponentials form
// (range 0) and a DH table (range 1).
void BM_FkArm6(benchmark::State& state) {
  vemo_test::Rng rng(3);
  const auto c = state.range(0) == 0 ? vemo_test::UrLikeArm()
                                     : vemo_test::DhChain(vemo_test::Ur5eDh(), false);
  auto q = vemo_test::RandomQ<6>(rng);
  for (auto _ : state) {
    benchmark::DoNotOptimize(q);
    vemo::Pose T = vemo::fk<6>(c, q);
    benchmark::DoNotOptimize(T);
  }
}

// The same arms on a chain read once, as the closed forms verify their
// candidates: every iteration evaluates all six sines and cosines.
void BM_FkPlannedArm6(benchmark::State& state) {
  vemo_test::Rng rng(3);
  const auto c = state.range(0) == 0 ? vemo_test::UrLikeArm()
                                     : vemo_test::DhChain(vemo_test::Ur5eDh(), false);
  const vemo::detail::FkPlan<6> plan = vemo::detail::fk_plan<6>(c);
  auto q = vemo_test::RandomQ<6>(rng);
  for (auto _ : state) {
    benchmark::DoNotOptimize(q);
    vemo::detail::JointSinCos<6> sc;
    sc.update(c.type, q);
    vemo::Pose T = vemo::detail::fk_planned<6>(plan, q, sc);
    benchmark::DoNotOptimize(T);
  }
}

void BM_SpatialJacobian6(benchmark::State& state) {
  vemo_test::Rng rng(2);
  const auto c = vemo_test::RandomChain<6>(rng);
  auto q = vemo_test::RandomQ<6>(rng);
  for (auto _ : state) {
    benchmark::DoNotOptimize(q);
    auto J = vemo::spatial_jacobian<6>(c, q);
    benchmark::DoNotOptimize(J);
  }
}

}  // namespace

BENCHMARK(BM_Fk<6>);
BENCHMARK(BM_Fk<7>);
BENCHMARK(BM_FkArm6)->ArgName("dh")->Arg(0)->Arg(1);
BENCHMARK(BM_FkPlannedArm6)->ArgName("dh")->Arg(0)->Arg(1);
BENCHMARK(BM_SpatialJacobian6);
