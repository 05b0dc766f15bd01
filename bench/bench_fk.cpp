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
BENCHMARK(BM_SpatialJacobian6);
